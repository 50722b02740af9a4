#!/bin/bash
# Names through a real DNS server: dnsmasq on a loopback address of a network
# and mount namespace of the test's own, with its own resolv.conf and hosts.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command nft setpriv getent
need_dnsmasq
unshare -n -m true 2>/dev/null || skip "cannot create a mount namespace (unshare -m)"

for i in $(seq 20); do echo "127.0.1.$i many.test"; done >"$WORK/many.hosts"
dnsmasq_conf <<EOF_CONF
log-queries
log-facility=$WORK/queries.log
host-record=a.test,127.0.0.1
host-record=aaaa.test,::1
host-record=mixed.test,127.0.0.2,::1
cname=alias.test,a.test
host-record=box.lan.test,127.0.0.1
host-record=order.test,127.0.0.1
addn-hosts=$WORK/many.hosts
server=/down.test/127.0.0.99
EOF_CONF
printf 'nameserver 127.0.0.53\nsearch lan.test\noptions timeout:1 attempts:1\n' >"$WORK/resolv.conf"
printf '127.0.0.1 localhost\n127.0.0.3 order.test\n' >"$WORK/hosts"
printf 'hosts: files dns\n' >"$WORK/nsswitch.conf"

# Runs a script with the server up; echo requests to 127.0.0.2 are dropped,
# those to 127.0.0.3 refused.
with_dns() {
  unshare -n -m sh -c "ip link set lo up; $OPEN_RANGE
    mount --bind $WORK/resolv.conf /etc/resolv.conf; mount --bind $WORK/hosts /etc/hosts
    mount --bind $WORK/nsswitch.conf /etc/nsswitch.conf
    nft add table ip t; nft add chain ip t in '{ type filter hook input priority 0; }'
    nft add rule ip t in ip daddr 127.0.0.2 icmp type echo-request drop
    nft add rule ip t in ip daddr 127.0.0.3 icmp type echo-request reject
    $DNSMASQ -C $WORK/dnsmasq.conf --pid-file=$WORK/dnsmasq.pid || exit 1
    $1; kill \$(cat $WORK/dnsmasq.pid)"
}
queries() {  # how many queries the server logged for a name, or for the name under the search domain
  grep -c -E "query\[[A-Z]+\] $1(\.lan\.test)? from" "$WORK/queries.log"
}

check "many.test has 20 addresses" 20 "$(with_dns "getent ahosts many.test" | awk '{ print $1 }' | sort -u | wc -l)"
# One live address of the 20, in turn each of them, whatever order the lookup gives.
each_alone="nft add chain ip t many; nft add rule ip t in jump many
  for i in \$(seq 20); do nft flush chain ip t many
    nft add rule ip t many ip daddr != 127.0.1.\$i ip daddr 127.0.1.0/24 icmp type echo-request drop"

for who in root nobody; do
  user=""; [ $who = nobody ] && user=$AS_NOBODY
  # Three-second attempts: an answer in the first comes in well under two.
  r=$(with_dns "for h in a.test aaaa.test mixed.test alias.test box; do $TIMED $user $NETCHK \$h 3; done")
  i=0
  for h in a.test aaaa.test mixed.test alias.test box; do
    i=$((i + 1))
    split "$(echo "$r" | sed -n ${i}p)"
    check "$who: $h answers" "0|Have $h ok" "$rc|$out"
    check_between "$who: $h answers at once" 0 2 "$secs"
  done
  check "$who: a name of 20 addresses answers whichever one is live" "$(printf '0 %.0s' $(seq 20))" \
    "$(with_dns "$each_alone; $user $NETCHK many.test 1 >/dev/null; printf '%s ' \$?; done")"

  # No such name: a definite answer, asked for once in the whole run (as
  # getent's one lookup asks), not once an attempt.
  r=$(with_dns "$TIMED $user $NETCHK gone-$who.test 3; getent ahosts other-$who.test")
  split "$(echo "$r" | head -1)"
  check "$who: no such name" "253|Host gone-$who.test not responding timeout = 3 sec, rc = -3" "$rc|$out"
  check_between "$who: no such name is quick" 0 2 "$secs"
  glibc_resolver "the count of glibc's queries" &&
  check "$who: no such name is asked once" "$(queries "other-$who.test")" "$(queries "gone-$who.test")"

  # The server forwards to one that is not there: the name may well exist.
  split "$(with_dns "$TIMED $user $NETCHK down.test 2")"
  check "$who: a server that fails is no answer about the name" yes \
    "$([ "$rc|$out" = "249|Host down.test not responding timeout = 2 sec, rc = -7" ] ||
       [ "$rc|$out" = "254|Host down.test not responding timeout = 2 sec, rc = -2" ] && echo yes)"
  check_between "$who: a failing server costs at most the five waits (not six, 12 s)" 0 11.5 "$secs"
  # A server that refuses (it has no zone for the name).
  split "$(with_dns "$TIMED $user $NETCHK outside.invalid 1")"
  check "$who: refused" "249|Host outside.invalid not responding timeout = 1 sec, rc = -7" "$rc|$out"

  # The hosts line is followed as configured: order.test is 127.0.0.3, which
  # refuses, in the hosts file and the live 127.0.0.1 in DNS.
  glibc_resolver "nsswitch.conf's order" &&
  for c in "files dns:252" "dns files:0" "files [SUCCESS=continue] dns:0" "files [NOTFOUND=return] dns:252"; do
    printf 'hosts: %s\n' "${c%:*}" >"$WORK/nsswitch.conf"
    with_dns "$user $NETCHK order.test 1 >/dev/null; echo \$?" >"$WORK/order"
    check "$who: hosts: ${c%:*}" "${c##*:}" "$(cat "$WORK/order")"
  done
  printf 'hosts: files dns\n' >"$WORK/nsswitch.conf"
done

finish

#!/bin/bash
# Names of very many addresses, all probed at once: a reply to any request of
# the call counts, however many were sent before and after it.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command nft
need_dnsmasq
[ -x "$PEER" ] || skip "needs the icmp_peer helper"
unshare -n -m true 2>/dev/null || skip "cannot create a mount namespace (unshare -m)"
only_glibc_resolver "names of more addresses than musl's resolver returns (48)"

# 1100 addresses in the hosts file, 3000 in DNS (an answer that takes TCP).
for i in $(seq 0 1099); do echo "127.2.$((i / 256)).$((i % 256)) wide.test"; done >"$WORK/hosts"
for i in $(seq 0 2999); do echo "127.3.$((i / 256)).$((i % 256)) deep.test"; done >"$WORK/deep.hosts"
dnsmasq_conf <<EOF_CONF
addn-hosts=$WORK/deep.hosts
EOF_CONF
printf 'nameserver 127.0.0.53\noptions timeout:2 attempts:1\n' >"$WORK/resolv.conf"
printf 'hosts: files dns\n' >"$WORK/nsswitch.conf"

# Runs a script with the server up, where echo requests to every address but
# $live (or none) in 127.2.0.0/15 are dropped. The server's pid is read at once: the
# process that serves a TCP query removes the file when it ends.
with_dns() {  # live script
  unshare -n -m sh -c "ip link set lo up
    mount --bind $WORK/resolv.conf /etc/resolv.conf; mount --bind $WORK/hosts /etc/hosts
    mount --bind $WORK/nsswitch.conf /etc/nsswitch.conf
    nft add table ip t; nft add chain ip t in '{ type filter hook input priority 0; }'
    nft add rule ip t in ip daddr != ${1/none/127.0.0.1} ip daddr 127.2.0.0/15 icmp type echo-request drop
    $DNSMASQ -C $WORK/dnsmasq.conf --pid-file=$WORK/dnsmasq.pid || exit 1
    server=\$(cat $WORK/dnsmasq.pid); $2; kill \$server"
}

check "the library gives all 1100 addresses" 1100 "$(with_dns 127.0.0.1 "$PEER lookup wide.test" | wc -w)"
check "the library gives all 3000 addresses" 3000 "$(with_dns 127.0.0.1 "$PEER lookup deep.test" | wc -w)"
# An emulator spends CPU of its own on translating the program.
cpu_limit=0.5
[ -n "$EMULATOR" ] && cpu_limit=2
first=$(with_dns 127.0.0.1 "$PEER lookup wide.test" | awk '{ print $1 }')

for who in root nobody; do
  user=""; range=true
  [ $who = nobody ] && user=$AS_NOBODY range=$OPEN_RANGE
  # The first address probed is the only live one: its request was the first
  # of 1100 sent in the call.
  split "$(with_dns "$first" "$range; $TIMED $user $NETCHK wide.test 2")"
  check "$who: 1100 addresses, the first one live" "0|Have wide.test ok" "$rc|$out"
  check_between "$who: 1100 addresses answer in the first attempt (of 2 s)" 0 1.9 "$secs"
  # One live address of 3000, three times over. The server rotates its answer
  # a few places each time: the live one is the hundredth of the answer just
  # before, so among the first sent again.
  r=$(with_dns none "$range; nft add set ip t live '{ type ipv4_addr; }'; nft insert rule ip t in ip daddr @live accept
    for i in 1 2 3; do nft flush set ip t live; nft add element ip t live \"{ \$($PEER lookup deep.test | cut -d' ' -f100) }\"
      $user $NETCHK deep.test 2 >/dev/null; printf '%s ' \$?; done")
  check "$who: 3000 addresses, one live" "0 0 0 " "$r"
  # Packets that are not ours cost the same whatever the number of addresses:
  # five silent one-second attempts at 3000 beside two floods of forged errors.
  r=$(with_dns none "$range; $(ready e1-$who) $PEER errflood4 60 & e1=\$!; $(ready e2-$who) $PEER errflood4 60 & e2=\$!
    $AWAIT e1-$who e2-$who; $user bash -c 'TIMEFORMAT=\"%3U %3S\"; { time $NETCHK deep.test 1 >/dev/null; } 2>&1'
    kill \$e1 \$e2; wait \$e1 \$e2")
  check_between "$who: CPU of a wait on 3000 addresses beside error floods" 0 "$cpu_limit" "$(echo "$r" | awk '{ print $1 + $2 }')"
done

finish

#!/bin/bash
# Destinations that are this host, or that the local routing table refuses.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command setpriv
unshare -n -m true 2>/dev/null || skip "cannot create a mount namespace (unshare -m)"

# Routes that keep the cases on loopback: rules ahead of the local table.
routes="ip rule add pref 10 to 127.0.0.9 blackhole; ip rule add pref 11 to 127.0.0.8 prohibit
  ip rule del pref 0; ip rule add pref 100 lookup local
  ip -6 rule add pref 10 to ::1 blackhole; ip -6 rule del pref 0; ip -6 rule add pref 100 lookup local"

# Sets up, in the namespace it runs in, links a0 and b0 to two namespaces of
# their own, each holding fe80::2; the one behind a0 ignores echo requests.
# Every address is added without duplicate detection, so none is tentative,
# and waited for until the kernel has made it local.
two_links() {
  echo 'sysctl -q -w net.ipv6.conf.default.addr_gen_mode=1
    for n in a b; do
      unshare -n sleep 60 & eval pid_$n=$!
      while [ "$(readlink /proc/$(eval echo \$pid_$n)/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.01; done
      ip link add ${n}0 type veth peer name ${n}1
      ip link set ${n}1 netns $(eval echo \$pid_$n)
      ip -6 addr add fe80::1/64 dev ${n}0 nodad; ip link set ${n}0 up
      nsenter -t $(eval echo \$pid_$n) -n sh -c "ip link set lo up; ip -6 addr add fe80::2/64 dev ${n}1 nodad
        ip link set ${n}1 up; [ $n = b ] || sysctl -q -w net.ipv6.icmp.echo_ignore_all=1; '"$OWN6"' fe80::2 ${n}1"
      '"$OWN6"' fe80::1 ${n}0
    done'
}
stop_links() { echo 'kill $pid_a $pid_b'; }

# Root gets raw sockets (the group range stays closed), nobody datagram ones.
printf '0.0.0.0 zero.test\n:: zero6.test\n' >"$WORK/hosts"
for who in root nobody; do
  user=""; range=true
  [ $who = nobody ] && user=$AS_NOBODY range=$OPEN_RANGE
  # The unspecified address is this host: Linux sends to loopback for it,
  # whether it was typed or a name stands for it (ad-block hosts files).
  for host in 0 0.0.0.0 :: zero.test zero6.test; do
    split "$(unshare -n -m sh -c "ip link set lo up; $range; mount --bind $WORK/hosts /etc/hosts
      $TIMED $user $NETCHK $host 1")"
    check "$who: $host answers" "0|Have $host ok" "$rc|$out"
  done
  if emulator_limits "link-local addresses (qemu byte-swaps sin6_scope_id)" s390x; then
    :
  else
    # A link-local address without a scope: the link the routing table names.
    split "$(netns_sh "$range; ip -6 addr add fe80::1/64 dev lo nodad; $OWN6 fe80::1 lo
      $TIMED $user $NETCHK fe80::1 1")"
    check "$who: unscoped link-local answers" "0|Have fe80::1 ok" "$rc|$out"
    # This host's own link-local address on another link: the route names lo,
    # the address is a0's.
    r=$(netns_sh "$range; sysctl -q -w net.ipv6.conf.default.addr_gen_mode=1
      ip link add a0 type veth peer name b0; ip link set a0 up; ip link set b0 up
      ip -6 addr add fe80::1/64 dev a0 nodad; $OWN6 fe80::1 a0; $TIMED $user $NETCHK fe80::1 1; $TIMED $user $NETCHK fe80::1%a0 1")
    split "$(echo "$r" | sed -n 1p)"
    check "$who: own link-local address, scoped" "0|Have fe80::1%a0 ok" "$(echo "$r" | sed -n 2p | cut -d'|' -f1,2)"
    check "$who: own link-local address, unscoped" "0|Have fe80::1 ok" "$rc|$out"
  fi
  if ! emulator_limits "link-local neighbours (qemu byte-swaps sin6_scope_id)" s390x; then
    # Two links, a0 and b0, each to a neighbour of its own at the same address,
    # fe80::2: the one behind a0 silent, the one behind b0 answering. A scope
    # names the link the request goes out on; without one it goes where the
    # routing table sends fe80::2, which a route of its own points at a0 or b0.
    for scope in %a0:254 %b0:0 route-a0 route-b0; do
      host=fe80::2; case $scope in %*) host=fe80::2${scope%%:*} ;; esac
      netns_sh "$range; $(two_links)
        case $scope in route-*) ip -6 route add fe80::2/128 dev ${scope#route-} ;; esac
        ip -6 route get fe80::2 | grep -o 'dev [a-z0-9]*' >$WORK/route-$who-$scope
        $TIMED $user $NETCHK $host 1 >$WORK/neighbour-$who-$scope; $(stop_links)" &
    done
    wait
    for scope in %a0:254 %b0:0; do
      split "$(cat "$WORK/neighbour-$who-$scope")"
      check "$who: fe80::2${scope%%:*} goes out on the link it names" "${scope#*:}" "$rc"
    done
    for scope in route-a0 route-b0; do
      expected=254; [ "$(cat "$WORK/route-$who-$scope")" = "dev b0" ] && expected=0
      check "$who: unscoped fe80::2 goes where the routing table says ($(cat "$WORK/route-$who-$scope"))" \
        "$expected" "$(cut -d'|' -f1 "$WORK/neighbour-$who-$scope")"
    done
    check "$who: the routing table sent one to each link" "dev a0 dev b0" \
      "$(cat "$WORK/route-$who-route-a0") $(cat "$WORK/route-$who-route-b0")"
  fi
  for c in "127.0.0.9:252:-4:blackhole" "::1:252:-4:blackhole" "127.0.0.8:251:-5:prohibit"; do
    IFS=: read -r host status code kind <<<"${c/::1/LOOP6}"
    host=${host/LOOP6/::1}
    split "$(netns_sh "$range; $routes; $TIMED $user $NETCHK $host 3")"
    check "$who: $kind route to $host" "$status|Host $host not responding timeout = 3 sec, rc = $code" "$rc|$out"
    check_between "$who: $kind route is quick (all five, under one attempt's 3 s)" 0 2 "$secs"
  done
done

finish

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
    split "$(netns_sh "$range; ip -6 addr add fe80::1/64 dev lo; $TIMED $user $NETCHK fe80::1 1")"
    check "$who: unscoped link-local answers" "0|Have fe80::1 ok" "$rc|$out"
    # This host's own link-local address on another link: the route names lo,
    # the address is a0's.
    r=$(netns_sh "$range; ip link add a0 type veth peer name b0; ip link set a0 up; ip link set b0 up
      ip -6 addr add fe80::1/64 dev a0 nodad; $TIMED $user $NETCHK fe80::1 1; $TIMED $user $NETCHK fe80::1%a0 1")
    split "$(echo "$r" | sed -n 1p)"
    check "$who: own link-local address, scoped" "0|Have fe80::1%a0 ok" "$(echo "$r" | sed -n 2p | cut -d'|' -f1,2)"
    check "$who: own link-local address, unscoped" "0|Have fe80::1 ok" "$rc|$out"
  fi
  for c in "127.0.0.9:252:-4:blackhole" "::1:252:-4:blackhole" "127.0.0.8:251:-5:prohibit"; do
    IFS=: read -r host status code kind <<<"${c/::1/LOOP6}"
    host=${host/LOOP6/::1}
    split "$(netns_sh "$range; $routes; $TIMED $user $NETCHK $host 1")"
    check "$who: $kind route to $host" "$status|Host $host not responding timeout = 1 sec, rc = $code" "$rc|$out"
    check_between "$who: $kind route is quick" 0 0.5 "$secs"
  done
done

finish

#!/bin/bash
# Destinations that are this host, or that the local routing table refuses.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command setpriv

# Routes that keep the cases on loopback: rules ahead of the local table.
routes="ip rule add pref 10 to 127.0.0.9 blackhole; ip rule add pref 11 to 127.0.0.8 prohibit
  ip rule del pref 0; ip rule add pref 100 lookup local
  ip -6 rule add pref 10 to ::1 blackhole; ip -6 rule del pref 0; ip -6 rule add pref 100 lookup local"

for who in root nobody; do
  user=""; [ $who = nobody ] && user=$AS_NOBODY
  # The unspecified address is this host: Linux sends to loopback for it.
  for host in 0 0.0.0.0 ::; do
    split "$(netns_sh "$OPEN_RANGE; $TIMED $user $NETCHK $host 1")"
    check "$who: $host answers" "0|Have $host ok" "$rc|$out"
  done
  # A link-local address without a scope: the link the routing table names.
  split "$(netns_sh "$OPEN_RANGE; ip -6 addr add fe80::1/64 dev lo; $TIMED $user $NETCHK fe80::1 1")"
  check "$who: unscoped link-local answers" "0|Have fe80::1 ok" "$rc|$out"
  for c in "127.0.0.9:252:-4:blackhole" "::1:252:-4:blackhole" "127.0.0.8:251:-5:prohibit"; do
    IFS=: read -r host status code kind <<<"${c/::1/LOOP6}"
    host=${host/LOOP6/::1}
    split "$(netns_sh "$OPEN_RANGE; $routes; $TIMED $user $NETCHK $host 1")"
    check "$who: $kind route to $host" "$status|Host $host not responding timeout = 1 sec, rc = $code" "$rc|$out"
    check_between "$who: $kind route is quick" 0 0.5 "$secs"
  done
done

finish

#!/bin/bash
# Dropped and refused echo requests, on both socket kinds and both families.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command nft setpriv

cat >"$WORK/rules.nft" <<'NFT'
table inet test {
  chain input {
    type filter hook input priority 0;
    ip daddr 127.0.0.2 icmp type echo-request drop
    ip daddr 127.0.0.3 icmp type echo-request reject with icmp type host-unreachable
    ip daddr 127.0.0.4 icmp type echo-request reject with icmp type net-unreachable
    ip daddr 127.0.0.6 icmp type echo-request quota until 168 bytes reject with icmp type host-unreachable
    ip daddr 127.0.0.6 icmp type echo-request drop
    ip daddr 127.0.0.7 icmp type echo-request quota until 168 bytes reject with icmp type host-unreachable
  }
}
NFT
rules="nft -f $WORK/rules.nft"
# No route: the send itself fails. Rules ahead of the local table keep it on loopback.
route4="ip rule add pref 10 to 127.0.0.5 unreachable; ip rule del pref 0; ip rule add pref 100 lookup local"
route6="ip -6 rule add pref 10 to ::1 unreachable; ip -6 rule del pref 0; ip -6 rule add pref 100 lookup local"
rules6_drop="nft add table ip6 t; nft add chain ip6 t in '{ type filter hook input priority 0; }'; nft add rule ip6 t in icmpv6 type echo-request drop"
rules6_reject="nft add table ip6 t; nft add chain ip6 t in '{ type filter hook input priority 0; }'; nft add rule ip6 t in icmpv6 type echo-request reject with icmpv6 type addr-unreachable"
# A local rule that refuses six of every seven requests on their way out,
# counting afresh in each case's namespace: a refused send is the local
# system's verdict, on either socket kind, and is not tried again until the
# seventh gets through.
cat >"$WORK/out.nft" <<'NFT'
table inet out {
  chain output {
    type filter hook output priority 0;
    icmp type echo-request numgen inc mod 7 != 6 drop
    icmpv6 type echo-request numgen inc mod 7 != 6 drop
  }
}
NFT
out_drop="nft -f $WORK/out.nft"

# Each case in its own namespace, all at once. What is dropped waits out five
# two-second attempts (10 s; four or six would be 8 or 12); what is refused
# ends each three-second attempt at once (well under the first's 3 s). Root gets raw sockets (the group range stays closed), nobody
# datagram ones.
range_root=true range_nobody=$OPEN_RANGE
check "root: raw sockets" raw "$(socket_kind "$range_root" "")"
check "nobody: datagram sockets" datagram "$(socket_kind "$range_nobody" "$AS_NOBODY")"
run_case() {  # name setup user host seconds
  range=$range_root; [ -n "$3" ] && range=$range_nobody
  netns_sh "$range; $2; $TIMED $3 $NETCHK $4 $5" >"$WORK/$1" &
}
for who in root nobody; do
  user=""; [ $who = nobody ] && user=$AS_NOBODY
  run_case "$who-drop4" "$rules" "$user" 127.0.0.2 2
  run_case "$who-reject4" "$rules" "$user" 127.0.0.3 3
  run_case "$who-net4" "$rules" "$user" 127.0.0.4 3
  run_case "$who-drop6" "$rules6_drop" "$user" ::1 2
  run_case "$who-reject6" "$rules6_reject" "$user" ::1 3
  run_case "$who-route4" "$route4" "$user" 127.0.0.5 3
  run_case "$who-route6" "$route6" "$user" ::1 3
  run_case "$who-out4" "$out_drop" "$user" 127.0.0.1 3
  run_case "$who-out6" "$out_drop" "$user" ::1 3
  # A router's rate limit: two errors, then silence (three two-second waits,
  # 6 s; two or four would be 4 or 8), then (for .7) answers.
  run_case "$who-limited" "$rules" "$user" 127.0.0.6 2
  run_case "$who-limited-live" "$rules" "$user" 127.0.0.7 2
done
wait

for who in root nobody; do
  split "$(cat "$WORK/$who-drop4")"
  check "$who: dropped" "254|Host 127.0.0.2 not responding timeout = 2 sec, rc = -2" "$rc|$out"
  check_between "$who: dropped waits five times" 10 11.5 "$secs"
  split "$(cat "$WORK/$who-drop6")"
  check "$who: dropped ::1" "254|Host ::1 not responding timeout = 2 sec, rc = -2" "$rc|$out"
  check_between "$who: dropped ::1 waits five times" 10 11.5 "$secs"
  for c in reject4:127.0.0.3 net4:127.0.0.4 reject6:::1 route4:127.0.0.5 route6:::1; do
    split "$(cat "$WORK/$who-${c%%:*}")"
    check "$who: ${c%%:*}" "252|Host ${c#*:} not responding timeout = 3 sec, rc = -4" "$rc|$out"
    check_between "$who: ${c%%:*} is quick" 0 2 "$secs"
  done
  split "$(cat "$WORK/$who-out4")"
  check "$who: six of seven refused on the way out" \
    "251|Host 127.0.0.1 not responding timeout = 3 sec, rc = -5" "$rc|$out"
  # The kernel's IPv6 ping socket reports no refusal on the way out: its send
  # succeeds, and the request is lost as the network might lose it.
  expected="251|Host ::1 not responding timeout = 3 sec, rc = -5"
  [ $who = nobody ] && expected="254|Host ::1 not responding timeout = 3 sec, rc = -2"
  split "$(cat "$WORK/$who-out6")"
  check "$who: six of seven refused on the way out, ::1" "$expected" "$rc|$out"
  # Two attempts are refused, three hear nothing: the refusal was proven.
  split "$(cat "$WORK/$who-limited")"
  check "$who: unreachable, then silent" "252|Host 127.0.0.6 not responding timeout = 2 sec, rc = -4" "$rc|$out"
  check_between "$who: unreachable, then silent: three waits" 6 7.5 "$secs"
  split "$(cat "$WORK/$who-limited-live")"
  check "$who: unreachable, then answering" "0|Have 127.0.0.7 ok" "$rc|$out"
done

finish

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
# A local rule that rejects every request on its way out: the raw sockets'
# sends fail (-5); so does the IPv4 ping socket's, but the IPv6 one's send
# succeeds and the kernel answers it with an ICMPv6 error of its own (-4).
out_reject() {  # ip|ip6
  local type=icmp; [ "$1" = ip6 ] && type=icmpv6
  echo "nft add table $1 o; nft add chain $1 o o '{ type filter hook output priority 0; }'; nft add rule $1 o o $type type echo-request reject"
}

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
  run_case "$who-outreject4" "$(out_reject ip)" "$user" 127.0.0.1 3
  run_case "$who-outreject6" "$(out_reject ip6)" "$user" ::1 3
  # A router's rate limit: two errors, then silence (three two-second waits,
  # 6 s; two or four would be 4 or 8), then (for .7) answers.
  run_case "$who-limited" "$rules" "$user" 127.0.0.6 2
  run_case "$who-limited-live" "$rules" "$user" 127.0.0.7 2
done
# A Linux router with no route on for the host, as it limits its errors
# (its icmp_ratelimit, 1000 ms): three runs back to back, one-second attempts.
# It answers the first requests it sees and then, over the runs that follow,
# none: the first run is proven unreachable, the later ones hear nothing.
router_runs() {
  # Named after this test's own folder: the test's pid is 1 in a pid namespace
  # of its own, and other runs of it may be under way.
  local tag=${WORK##*.}
  local c=netchk-client-$tag r=netchk-router-$tag
  ip netns add $c && ip netns add $r || return
  ip link add veth-c netns $c type veth peer name veth-r netns $r
  ip -n $c addr add 198.18.0.1/24 dev veth-c; ip -n $r addr add 198.18.0.2/24 dev veth-r
  for n in $c $r; do ip -n $n link set lo up; done
  ip -n $c link set veth-c up; ip -n $r link set veth-r up
  ip -n $c route add default via 198.18.0.2
  ip netns exec $r sysctl -q -w net.ipv4.ip_forward=1 net.ipv4.icmp_ratelimit=1000
  ip -n $r route add unreachable 198.18.1.0/24
  for i in 1 2 3; do ip netns exec $c $TIMED $NETCHK 198.18.1.9 1; done
  ip netns del $c; ip netns del $r
}
router_runs >"$WORK/router" &

# A name whose addresses fail differently: 127.0.0.2 is silent, 127.0.0.3
# refuses (unreachable), and a prohibit route refuses 127.0.0.8 here (not
# permitted). Each pair in both orders, in the hosts file.
prohibit8="ip rule add pref 10 to 127.0.0.8 prohibit; ip rule del pref 0; ip rule add pref 100 lookup local"
: >"$WORK/mixed-hosts"
pairs="2:3 3:2 2:8 8:2 3:8 8:3"
for p in $pairs; do printf '127.0.0.%s m%s.test\n127.0.0.%s m%s.test\n' "${p%:*}" "${p/:/}" "${p#*:}" "${p/:/}"; done >"$WORK/mixed-hosts"
printf 'hosts: files\n' >"$WORK/mixed-nsswitch.conf"
for p in $pairs; do
  name=m${p/:/}.test
  unshare -n -m sh -c "ip link set lo up; $rules; $prohibit8
    mount --bind $WORK/mixed-hosts /etc/hosts; mount --bind $WORK/mixed-nsswitch.conf /etc/nsswitch.conf
    $PEER lookup $name | tr ' ' ,; $TIMED $NETCHK $name 2" >"$WORK/mixed-$name" &
done
wait

split "$(sed -n 1p "$WORK/router")"
check "a rate-limited router: the first run, proven unreachable" \
  "252|Host 198.18.1.9 not responding timeout = 1 sec, rc = -4" "$rc|$out"
for i in 2 3; do
  split "$(sed -n ${i}p "$WORK/router")"
  check "a rate-limited router: run $i right after, no error heard" \
    "254|Host 198.18.1.9 not responding timeout = 1 sec, rc = -2" "$rc|$out"
done

# Which status wins: silence while any address may still answer; where every
# address has failed, the first's failure in the lookup's order.
code_of() { case $1 in 127.0.0.2) echo -2 ;; 127.0.0.3) echo -4 ;; 127.0.0.8) echo -5 ;; esac; }
for p in $pairs; do
  name=m${p/:/}.test
  order=$(sed -n 1p "$WORK/mixed-$name")
  split "$(sed -n 2p "$WORK/mixed-$name")"
  first=$(code_of "${order%%,*}") second=$(code_of "${order#*,}")
  expected=$first; [ "$first" = -2 ] || [ "$second" = -2 ] && expected=-2
  check "$name, addresses ${order//,/ then }" \
    "$((expected & 255))|Host $name not responding timeout = 2 sec, rc = $expected" "$rc|$out"
done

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
  split "$(cat "$WORK/$who-outreject4")"
  check "$who: rejected on the way out" "251|Host 127.0.0.1 not responding timeout = 3 sec, rc = -5" "$rc|$out"
  # The kernel answers a rejected IPv6 request on a ping socket with an error
  # from this machine itself, which says so: refused, as on the raw socket.
  split "$(cat "$WORK/$who-outreject6")"
  # (qemu-arm drops the error queue's packet information, which tells it apart.)
  if [ $who = root ] || ! emulator_limits "a ping socket's refusal told apart by the error queue's packet information" qemu-arm; then
    check "$who: rejected on the way out, ::1" "251|Host ::1 not responding timeout = 3 sec, rc = -5" "$rc|$out"
  fi
  check_between "$who: rejected on the way out, ::1: at once" 0 2 "$secs"
  # Two attempts are refused, three hear nothing: the refusal was proven.
  split "$(cat "$WORK/$who-limited")"
  check "$who: unreachable, then silent" "252|Host 127.0.0.6 not responding timeout = 2 sec, rc = -4" "$rc|$out"
  check_between "$who: unreachable, then silent: three waits" 6 7.5 "$secs"
  split "$(cat "$WORK/$who-limited-live")"
  check "$who: unreachable, then answering" "0|Have 127.0.0.7 ok" "$rc|$out"
done

finish

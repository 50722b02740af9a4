#!/bin/bash
# Errors that fail a send: a flood of errors that quote only a ping socket's
# identifier (read from /proc/net/icmp, as anyone may) leaves a pending error
# that fails the next send. It proves nothing, so it must decide nothing, on
# either socket kind, even where every send is slow enough (strace's fault
# injection delays each) for the flood to land in between. A local firewall's
# refusal stands as it does on a raw socket, whatever is queued.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command nft setpriv strace
[ -x "$HELPERS/crafter" ] || skip "needs the crafter helper"
not_under_emulator "strace's fault injection traces the emulator, not netchk"
target_command "$HELPERS/crafter" crafter
CRAFTER=$WORK/crafter
silence_loopback
SLOW="$STRACE -f -qq --seccomp-bpf -o /dev/null -e trace=sendto -e inject=sendto:delay_enter=5000"

range_root=true range_nobody=$OPEN_RANGE
check "root: raw sockets" raw "$(socket_kind "$range_root" "")"
check "nobody: datagram sockets" datagram "$(socket_kind "$range_nobody" "$AS_NOBODY")"

# Each attempt waits T seconds; the late host answers 1.5 s after a request.
T=1
# A case in a namespace of its own: the crafters named start (and say they
# are ready), then netchk runs with every send slowed.
run_case() {  # name user setup host crafters...
  local name=$1 user=$2 setup=$3 host=$4 range=$range_root starts="" waits=""
  shift 4
  [ -n "$user" ] && range=$range_nobody
  for c in "$@"; do
    starts="$starts $CRAFTER $c 60 $WORK/$name-$c.ready >$WORK/$name-$c.count & pids=\"\$pids \$!\";"
    waits="$waits $WORK/$name-$c.ready"
  done
  netns_sh "$range; $setup
    pids=
    $starts
    for i in \$(seq 200); do ok=1; for f in $waits; do [ -e \$f ] || ok=; done; [ -n \"\$ok\" ] && break; sleep 0.05; done
    $TIMED $SLOW $user $NETCHK $host $T >$WORK/$name
    kill \$pids 2>/dev/null; wait" &
}

# host situation: what netchk must say, under the flood.
for who in root nobody; do
  user=""; [ $who = nobody ] && user=$AS_NOBODY
  for fam in 4 6; do
    silent=127.0.0.2 live=127.0.0.1; [ $fam = 6 ] && silent=::1 live=::1
    run_case "$who-silent$fam" "$user" "nft -f $WORK/silent.nft" $silent idflood$fam
    run_case "$who-late$fam" "$user" "nft -f $WORK/silent.nft" $silent idflood$fam late$fam
    run_case "$who-live$fam" "$user" "" $live idflood$fam
  done
  # A local firewall refusing one echo request in N on its way out, to the
  # silent host: attempt k is refused where (k - 1) mod N is 0. With or
  # without the flood, raw and datagram runs must give the same status.
  for n in 2 3; do
    rule="nft add table ip out; nft add chain ip out o '{ type filter hook output priority 0; }'
      nft add rule ip out o icmp type echo-request numgen inc mod $n == 0 drop"
    run_case "$who-refuse$n" "$user" "nft -f $WORK/silent.nft; $rule" 127.0.0.2
    run_case "$who-refuse$n-flood" "$user" "nft -f $WORK/silent.nft; $rule" 127.0.0.2 idflood4
  done
  range=$range_root; [ -n "$user" ] && range=$range_nobody
  netns_sh "$range; $TIMED $STRACE -f -qq -o /dev/null -e trace=sendto -e inject=sendto:error=ENOBUFS \
    $user $NETCHK 127.0.0.1 $T" >"$WORK/$who-nobufs" &
  netns_sh "$range; $TIMED $STRACE -f -qq -o /dev/null -e trace=recvmsg -e inject=recvmsg:error=EIO \
    $user $NETCHK 127.0.0.1 3" >"$WORK/$who-eio" &
done
# A late error may fail a send with reports off, once; the send is made again.
# Through check_netchk, whose every request counts (netchk's five attempts
# hide a lost one): its second request's send fails, then the send with
# reports off too (strace's fault injection: the second and third sendto),
# and still no request is lost. By ping socket.
if [ -n "${NETCHK_PLUGIN:-}" ]; then
  target_command "$NETCHK_PLUGIN" check_netchk
  for fam in 4 6; do
    live=127.0.0.1; [ $fam = 6 ] && live=::1
    netns_sh "$range_nobody; $STRACE -f -qq -o /dev/null -e trace=sendto -e inject=sendto:error=EHOSTUNREACH:when=2..3 \
      $AS_NOBODY $WORK/check_netchk -H $live" >"$WORK/plugin-late$fam" &
  done
fi
wait

if [ -n "${NETCHK_PLUGIN:-}" ]; then
  for fam in 4 6; do
    live=127.0.0.1; [ $fam = 6 ] && live=::1
    out=$(cat "$WORK/plugin-late$fam")
    check "check_netchk: a send failed by a late error with reports off is made again, IPv$fam" \
      "NETCHK OK - $live answered, lost 0%" \
      "${out%%: rta*}, lost $(echo "$out" | sed -n 's/.*, lost \([0-9]*%\).*/\1/p')"
  done
fi

for who in root nobody; do
  for fam in 4 6; do
    silent=127.0.0.2 live=127.0.0.1; [ $fam = 6 ] && silent=::1 live=::1
    # Raw sockets have no identifier in /proc/net/icmp: the flood finds none to aim at.
    [ $who = nobody ] && check "$who: the flood sent errors, IPv$fam" yes \
      "$([ "$(cat "$WORK/$who-silent$fam-idflood$fam.count")" -ge 100 ] 2>/dev/null && echo yes)"
    split "$(cat "$WORK/$who-silent$fam")"
    check "$who: silent host under the flood, IPv$fam" \
      "254|Host $silent not responding timeout = $T sec, rc = -2" "$rc|$out"
    check_between "$who: silent host under the flood waits every attempt, IPv$fam" $((5 * T)) $((5 * T + 5)) "$secs"
    split "$(cat "$WORK/$who-late$fam")"
    check "$who: late host under the flood, IPv$fam" "0|Have $silent ok" "$rc|$out"
    split "$(cat "$WORK/$who-live$fam")"
    check "$who: live host under the flood, IPv$fam" "0|Have $live ok" "$rc|$out"
  done
  # Every send lost for want of buffers: the host was never asked, which is
  # no silence of its own; every receive failing: the socket cannot be read,
  # and the attempt ends rather than spin to its deadline.
  split "$(cat "$WORK/$who-nobufs")"
  check "$who: every send lost for want of buffers" "250|Host 127.0.0.1 not responding timeout = $T sec, rc = -6" "$rc|$out"
  check_between "$who: every send lost: every attempt waited" $((5 * T)) $((5 * T + 5)) "$secs"
  split "$(cat "$WORK/$who-eio")"
  check "$who: every receive failing" "250|Host 127.0.0.1 not responding timeout = 3 sec, rc = -6" "$rc|$out"
  check_between "$who: every receive failing: at once" 0 2.5 "$secs"
  for n in 2 3; do
    expected="254|Host 127.0.0.2 not responding timeout = $T sec, rc = -2"
    [ $((4 % n)) = 0 ] && expected="251|Host 127.0.0.2 not responding timeout = $T sec, rc = -5"
    for flood in "" -flood; do
      split "$(cat "$WORK/$who-refuse$n$flood")"
      check "$who: one request in $n refused on the way out${flood:+, under the flood}" "$expected" "$rc|$out"
      echo "row: $who refuse 1 in $n${flood:+ flood}: $rc in $secs s"
    done
  done
done

finish

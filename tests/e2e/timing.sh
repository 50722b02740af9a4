#!/bin/bash
# Time-outs across the whole 32-bit range, and replies that come late.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command setpriv
[ -x "$PEER" ] || skip "needs the icmp_peer helper"

# A reply to the first attempt that comes during the second still counts: it
# comes 4.5 s after the first request, in the middle of the second three-second
# attempt, and ends the run then, not at the second's end (6 s) or later. The
# time is from the request as the peer saw it, whatever the start cost.
for who in root nobody; do
  user=""; [ $who = nobody ] && user=$AS_NOBODY
  r=$(netns_sh "$OPEN_RANGE; sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
    $(ready late-$who) $PEER late 4500 >$WORK/seen-$who & peer=\$!; $AWAIT late-$who
    $TIMED $user $NETCHK 127.0.0.1 3; date +%s.%N; kill \$peer 2>/dev/null")
  split "$(echo "$r" | head -1)"
  check "$who: late reply counts" "0|Have 127.0.0.1 ok" "$rc|$out"
  check_between "$who: it came during the second attempt" 4.5 5.9 \
    "$(awk -v end="$(echo "$r" | tail -1)" 'NR == 1 { printf "%.3f", end - $1 }' "$WORK/seen-$who")"
done

# Time-outs past INT_MAX milliseconds wait, and do not wrap to "now".
split "$(netns_sh "$TIMED $NETCHK 127.0.0.1 -1")"
check "the largest time-out answers" "0|Have 127.0.0.1 ok" "$rc|$out"
alive=$(netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1; pids=''
  for s in -1 2147484 4294967; do $NETCHK 127.0.0.1 \$s >/dev/null & pids=\"\$pids \$!\"; done
  sleep 1; n=0; for p in \$pids; do kill \$p 2>/dev/null && n=\$((n + 1)); done; echo \$n")
check "long time-outs are still waiting after a second" 3 "$alive"

finish

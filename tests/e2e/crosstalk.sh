#!/bin/bash
# Concurrent runs on a silent address, while forged and real echo replies
# flood loopback: none may take another's reply, or a forgery, for an answer.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command nft setpriv
[ -x "$PEER" ] || skip "needs the icmp_peer helper"
silence_loopback

netns_sh "$OPEN_RANGE; nft -f $WORK/silent.nft
  $PEER flood4 6.5 >$WORK/flood4 &
  $PEER flood6 6.5 >$WORK/flood6 &
  sleep 0.2
  for i in 1 2 3 4 5 6 7 8; do
    for host in 127.0.0.2 ::1; do
      $TIMED $NETCHK \$host 1 >$WORK/root-\$host-\$i &
      $TIMED $AS_NOBODY $NETCHK \$host 1 >$WORK/nobody-\$host-\$i &
    done
    # Live neighbours: their real replies reach every raw socket too.
    $NETCHK 127.0.0.1 0 >/dev/null &
  done
  wait"

# Enough to have tried every identifier on every socket at least once (an
# emulated flooder is slower, and is let off).
emulator_limits "the floods' full sweep of identifiers" ||
check "the floods ran" "1 1" "$(awk '{ printf "%s%d", (NR > 1 ? " " : ""), ($1 > 65536 * 5) }' "$WORK/flood4" "$WORK/flood6")"
for f in "$WORK"/root-* "$WORK"/nobody-*; do
  name=${f##*/}
  host=${name#*-}
  host=${host%-*}
  split "$(cat "$f")"
  check "$name stays silent" "254|Host $host not responding timeout = 1 sec, rc = -2" "$rc|$out"
  # The flood goes on past the deadline: reading it must not hold us there.
  check_between "$name keeps its deadline" 5.0 6.0 "$secs"
done

finish

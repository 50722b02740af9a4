#!/bin/bash
# Concurrent runs on a silent address, while forged and real echo replies
# flood loopback: none may take another's reply, or a forgery, for an answer.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command nft setpriv
[ -x "$PEER" ] || skip "needs the icmp_peer helper"
silence_loopback

# The floods run until the checks are over, and say then how much they sent.
netns_sh "$OPEN_RANGE; nft -f $WORK/silent.nft
  $(ready flood4) $PEER flood4 120 >$WORK/flood4 & floods=\$!
  $(ready flood6) $PEER flood6 120 >$WORK/flood6 & floods=\"\$floods \$!\"
  $AWAIT flood4 flood6; runs=''
  for i in 1 2 3 4 5 6 7 8; do
    for host in 127.0.0.2 ::1; do
      $TIMED $NETCHK \$host 3 >$WORK/root-\$host-\$i & runs=\"\$runs \$!\"
      $TIMED $AS_NOBODY $NETCHK \$host 3 >$WORK/nobody-\$host-\$i & runs=\"\$runs \$!\"
    done
    # Live neighbours: their real replies reach every raw socket too.
    $NETCHK 127.0.0.1 0 >/dev/null &
  done
  wait \$runs; kill \$floods; wait"

# Enough, while the checks ran, to have tried every identifier with each of
# their five sequence numbers at least once (an emulated flooder is slower,
# and is let off).
emulator_limits "the floods' full sweep of identifiers" ||
check "the floods ran" "1 1" "$(awk '{ printf "%s%d", (NR > 1 ? " " : ""), ($1 > 65536 * 5) }' "$WORK/flood4" "$WORK/flood6")"
for f in "$WORK"/root-* "$WORK"/nobody-*; do
  name=${f##*/}
  host=${name#*-}
  host=${host%-*}
  split "$(cat "$f")"
  check "$name stays silent" "254|Host $host not responding timeout = 3 sec, rc = -2" "$rc|$out"
  # The flood goes on past the deadline: reading it must not hold us there
  # (15 s; a sixth attempt's worth more would be 18).
  check_between "$name keeps its deadline" 15 17 "$secs"
done

finish

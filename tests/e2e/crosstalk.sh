#!/bin/bash
# Concurrent runs on a silent address, while forged and real echo replies
# flood loopback: none may take another's reply, or a forgery, for an answer.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command nft setpriv
[ -x "$PEER" ] || skip "needs the icmp_peer helper"
silence_loopback

# The floods forge every identifier with the sequence numbers of five
# attempts, over and over, and say "swept" each time they have sent them all.
# A batch of runs is covered once each flood has swept twice since it began:
# then one whole sweep fell within the runs' waits. On a machine too slow to
# sweep within a batch, the next batch waits twice as long, until one is.
# (An emulated flooder is let off after one batch.)
batches="3 6 12"
emulator_limits "the floods' full sweep of identifiers" && batches=3
cat >"$WORK/batches" <<EOF
$OPEN_RANGE; nft -f $WORK/silent.nft
$(ready flood4) $PEER flood4 300 >$WORK/flood4 & floods=\$!
$(ready flood6) $PEER flood6 300 >$WORK/flood6 & floods="\$floods \$!"
$AWAIT flood4 flood6
sweeps() { echo \$(grep -c swept $WORK/flood4) \$(grep -c swept $WORK/flood6); }
for seconds in $batches; do
  read -r four six <<<"\$(sweeps)"; runs=''
  for i in 1 2 3 4 5 6 7 8; do
    for host in 127.0.0.2 ::1; do
      $TIMED $NETCHK \$host \$seconds >$WORK/run-\$seconds-root-\$host-\$i & runs="\$runs \$!"
      $TIMED $AS_NOBODY $NETCHK \$host \$seconds >$WORK/run-\$seconds-nobody-\$host-\$i & runs="\$runs \$!"
    done
    # Live neighbours: their real replies reach every raw socket too.
    $NETCHK 127.0.0.1 0 >/dev/null &
  done
  wait \$runs
  read -r four_after six_after <<<"\$(sweeps)"
  if [ \$((four_after - four)) -ge 2 ] && [ \$((six_after - six)) -ge 2 ]; then echo covered >$WORK/covered; break; fi
done
kill \$floods; wait
EOF
netns_sh "bash $WORK/batches"

emulator_limits "the floods' full sweep of identifiers" ||
check "a whole sweep of the floods fell within a batch of runs" covered "$(cat "$WORK/covered" 2>/dev/null)"
for f in "$WORK"/run-*; do
  name=${f##*/run-}
  seconds=${name%%-*}
  host=${name#*-*-}
  host=${host%-*}
  split "$(cat "$f")"
  check "$name stays silent" "254|Host $host not responding timeout = $seconds sec, rc = -2" "$rc|$out"
  # The flood goes on past the deadline: reading it must not hold us there
  # (five waits; a sixth attempt's worth more would be one more).
  check_between "$name keeps its deadline" $((5 * seconds)) $((5 * seconds + 2)) "$secs"
done

finish

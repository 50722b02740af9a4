#!/bin/bash
# Off-path forgers and floods: a forged error must not end a wait, and a flood
# of other programs' echo replies must not crowd ours out.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command nft setpriv
[ -x "$PEER" ] || skip "needs the icmp_peer helper"
silence_loopback

# A forger sees each request to the silent address and answers it at once with
# an unreachable error that quotes our identifier and sequence, but not our
# payload: with a foreign one, or with nothing after the echo header.
for who in root nobody; do
  user=""; [ $who = nobody ] && user=$AS_NOBODY
  for fam in 4 6; do
    host=127.0.0.2; [ $fam = 6 ] && host=::1
    for quote in full short; do
      netns_sh "$OPEN_RANGE; nft -f $WORK/silent.nft
        $PEER forge$fam $quote 6 >$WORK/forged-$who-$fam-$quote & sleep 0.2
        $TIMED $user $NETCHK $host 1; wait" >"$WORK/$who-$fam-$quote" &
    done
  done
done

# A host that answers 50 ms late, behind four floods of foreign echo replies:
# every check must still see its answer (raw socket, as root).
netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
  $PEER late 50 10 & for i in 1 2 3 4; do $PEER replies 4 & done; sleep 0.2
  for i in 1 2 3 4 5 6 7 8 9 10; do $NETCHK 127.0.0.1 1; echo \$?; done; wait" >"$WORK/late-flood" &
wait

for who in root nobody; do
  for fam in 4 6; do
    host=127.0.0.2; [ $fam = 6 ] && host=::1
    for quote in full short; do
      name="$who: forged error quoting $quote request, IPv$fam"
      check "$name was sent" yes "$([ "$(cat "$WORK/forged-$who-$fam-$quote")" -ge 5 ] 2>/dev/null && echo yes)"
      split "$(cat "$WORK/$who-$fam-$quote")"
      check "$name is ignored" "254|Host $host not responding timeout = 1 sec, rc = -2" "$rc|$out"
      check_between "$name does not end the waits" 5.0 5.5 "$secs"
    done
  done
done
check "late answers behind a flood all count" "$(printf 'Have 127.0.0.1 ok\n0\n%.0s' 1 2 3 4 5 6 7 8 9 10)" \
  "$(cat "$WORK/late-flood")"

finish

#!/bin/bash
# Many runs at once, on datagram sockets: each must get an echo identifier of
# its own, or the kernel hands one run's replies to another.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command setpriv
[ -x "$PEER" ] || skip "needs the icmp_peer helper"
not_under_emulator "800 emulators at once are more than the machine holds"

# 400 checks of a host that answers a second late, then 400 of a silent one
# while they wait, three times over. Each live check's attempts are eight
# seconds long: one answered in its first attempt is done within 8 s unless the
# crowd holds its start for 7, and a reply to a second attempt could come only
# at 9 s.
netns_sh "$OPEN_RANGE; sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
  $(ready delay) $PEER delay 1000 600 & peer=\$!; $AWAIT delay
  for batch in 1 2 3; do
    pids=''
    for i in \$(seq 400); do
      $TIMED $AS_NOBODY $NETCHK 127.0.0.1 8 >$WORK/live-\$batch-\$i & pids=\"\$pids \$!\"
    done
    for i in \$(seq 400); do $AS_NOBODY $NETCHK 127.0.0.2 1 >/dev/null & pids=\"\$pids \$!\"; done
    wait \$pids
  done
  kill \$peer"
# Each answers in its first attempt, long before the silent ones give up.
check "every live check answers at once" "1200 answered" \
  "$(cat "$WORK"/live-* | awk -F'|' '$1 == 0 && $3 < 8' | wc -l) answered"

finish

#!/bin/bash
# A process of the user a start runs as, racing it from its first moment with
# pidfd_getfd, never takes its socket: neither from an ambient start nor from
# a =p one launched by a holder of the capability. Both start dumpable, and
# both give the capability up while such a process may be in the middle of
# the kernel's check of it.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command setcap strace

if ! emulator_limits "file capabilities and a race with the process, which the emulator does not take up"; then
  target_command "$HELPERS/racer" racer
  if part ambient; then
    check "ambient start: no socket taken in 3000 races" 0 "$(netns_sh "$NO_LEAK_CHECK $WORK/racer 3000 0 $NETCHK 127.0.0.1 1")"
    # Each prctl held 20 ms: a window between any two steps of the drop is met at once.
    check "ambient start, every step slowed: no socket taken" 0 \
      "$(netns_sh "$NO_LEAK_CHECK $WORK/racer 20 20000 $NETCHK 127.0.0.1 1")"
  fi
  if part holder; then
    cp "$NETCHK" "$WORK/netchk-cap-p"
    setcap cap_net_raw=p "$WORK/netchk-cap-p"
    check "=p start by a holder: no socket taken in 3000 races" 0 \
      "$(netns_sh "$NO_LEAK_CHECK $WORK/racer 3000 0 $WORK/netchk-cap-p 127.0.0.1 1")"
  fi
fi

finish

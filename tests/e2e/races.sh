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
  # A change of ids makes a process dumpable anew where fs.suid_dumpable says
  # so (1; 2 leaves it to root), from that change to the drop's end: nothing
  # may be taken then either, from a setuid, setgid or root start, each ending
  # as nobody. The setting is the machine's: it is put back as it was.
  if part dumpable; then
    was=$(cat /proc/sys/fs/suid_dumpable)
    trap 'echo "$was" >/proc/sys/fs/suid_dumpable; [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"' EXIT
    cp "$NETCHK" "$WORK/netchk-suid"
    chmod 4755 "$WORK/netchk-suid"
    cp "$NETCHK" "$WORK/netchk-sgid"
    chmod 2755 "$WORK/netchk-sgid"
    for setting in 1 2 0; do
      echo "$setting" >/proc/sys/fs/suid_dumpable
      for start in "setuid|plain|true|$WORK/netchk-suid" "setgid|plain|sysctl -q -w net.ipv4.ping_group_range='0 0'|$WORK/netchk-sgid" \
        "root|root|true|$NETCHK"; do
        IFS='|' read -r name kind setup bin <<<"$start"
        check "suid_dumpable $setting, $name start: no socket taken in 300 races" 0 \
          "$(netns_sh "$setup; RACER_START=$kind $NO_LEAK_CHECK $WORK/racer 300 0 $bin 127.0.0.1 1")"
        check "suid_dumpable $setting, $name start, every prctl slowed: no socket taken" 0 \
          "$(netns_sh "$setup; RACER_START=$kind $NO_LEAK_CHECK $WORK/racer 10 20000 $bin 127.0.0.1 1")"
      done
    done
  fi
fi

finish

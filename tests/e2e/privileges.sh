#!/bin/bash
# Which socket netchk gets, and that it keeps no privilege once it has it.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command setpriv setcap

# Datagram sockets as an ordinary user where the group range allows them.
for host in 127.0.0.1 ::1 localhost; do
  split "$(netns_sh "$OPEN_RANGE; $TIMED $AS_NOBODY $NETCHK $host 1")"
  check "unprivileged $host answers" "0|Have $host ok" "$rc|$out"
done
# Raw sockets as root, with the range closed.
for host in 127.0.0.1 ::1; do
  split "$(netns_sh "$TIMED $NETCHK $host 1")"
  check "root $host answers" "0|Have $host ok" "$rc|$out"
done

# A kernel that refuses the ICMP type filter: the checks in user space drop
# what it would have, and the raw socket still serves.
shim=$HELPERS/refuse_filter.so
if ldd "$NETCHK" 2>/dev/null | grep -q -e libasan -e libubsan; then
  echo "note: sanitizer build, whose run-time must be loaded first: no preloaded library"
elif emulator_limits "a library preloaded into the target"; then
  :
elif ! ldd "$NETCHK" >/dev/null 2>&1; then
  echo "note: static build: no preloaded library"
elif [ -f "$shim" ]; then
  for host in 127.0.0.1 ::1; do
    split "$(netns_sh "$TIMED env LD_PRELOAD=$shim $NETCHK $host 1")"
    check "root, type filter refused: $host answers" "0|Have $host ok" "$rc|$out"
  done
else
  skip "needs refuse_filter.so beside icmp_peer"
fi

# Neither socket allowed: refused at once, all five three-second attempts.
split "$(netns_sh "$TIMED $AS_NOBODY $NETCHK 127.0.0.1 3")"
check "no permission" "251|Host 127.0.0.1 not responding timeout = 3 sec, rc = -5" "$rc|$out"
check_between "no permission is quick" 0 2 "$secs"

# A capability or setuid root opens the raw socket, then is given up: look at
# the process while it waits on a silent host.
cp "$NETCHK" "$WORK/netchk-cap"
setcap cap_net_raw+ep "$WORK/netchk-cap"
cp "$NETCHK" "$WORK/netchk-suid"
chmod 4755 "$WORK/netchk-suid"

kinds="cap suid"
emulator_limits "file capabilities and setuid, which the emulator does not take up" && kinds=""
for kind in $kinds; do
  bin=$WORK/netchk-$kind
  split "$(netns_sh "$TIMED $AS_NOBODY $bin 127.0.0.1 1")"
  check "$kind: answers with the range closed" "0|Have 127.0.0.1 ok" "$rc|$out"
  status=$(netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
    $AS_NOBODY $bin 127.0.0.1 30 >/dev/null & pid=\$!
    for i in \$(seq 400); do ls -l /proc/\$pid/fd 2>/dev/null | grep -q socket && break; sleep 0.05; done
    sleep 0.5; grep -E '^(Uid|Gid|CapPrm|CapEff|CapAmb):' /proc/\$pid/status; kill \$pid")
  check "$kind: no capability left" "CapPrm:0000000000000000 CapEff:0000000000000000 CapAmb:0000000000000000" \
    "$(echo "$status" | grep Cap | tr -d ' \t' | tr '\n' ' ' | sed 's/ $//')"
  check "$kind: no raised id left" "Uid:65534655346553465534 Gid:65534655346553465534" \
    "$(echo "$status" | grep -E 'Uid|Gid' | tr -d ' \t' | tr '\n' ' ' | sed 's/ $//')"
done

finish

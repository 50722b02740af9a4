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
# the process while it waits on a silent host, and while it waits on a name
# server that never answers. The packages grant the capability permitted only
# (=p), and netchk raises it itself; one granted effective too (+ep, as a user
# may) serves the same.
cp "$NETCHK" "$WORK/netchk-cap-p"
setcap cap_net_raw=p "$WORK/netchk-cap-p"
cp "$NETCHK" "$WORK/netchk-cap-ep"
setcap cap_net_raw+ep "$WORK/netchk-cap-ep"
cp "$NETCHK" "$WORK/netchk-suid"
chmod 4755 "$WORK/netchk-suid"
printf 'nameserver 127.0.0.53\noptions timeout:30 attempts:1\n' >"$WORK/resolv.conf"
# What the process holds once it waits: its sockets are open by then.
held() {  # command...
  echo "$* >/dev/null & pid=\$!
    for i in \$(seq 400); do ls -l /proc/\$pid/fd 2>/dev/null | grep -q socket && break; sleep 0.05; done
    sleep 0.5; grep -E '^(Uid|Gid|CapPrm|CapEff|CapAmb):' /proc/\$pid/status; kill \$pid"
}
caps() { grep Cap | tr -d ' \t' | tr '\n' ' ' | sed 's/ $//'; }
ids() { grep -E 'Uid|Gid' | tr -d ' \t' | tr '\n' ' ' | sed 's/ $//'; }
none="CapPrm:0000000000000000 CapEff:0000000000000000 CapAmb:0000000000000000"
nobody_ids="Uid:65534655346553465534 Gid:65534655346553465534"

kinds="cap-p cap-ep suid"
emulator_limits "file capabilities and setuid, which the emulator does not take up" && kinds=""
for kind in $kinds; do
  bin=$WORK/netchk-$kind
  split "$(netns_sh "$TIMED $AS_NOBODY $bin 127.0.0.1 1")"
  check "$kind: answers with the range closed" "0|Have 127.0.0.1 ok" "$rc|$out"
  check "$kind: by a raw socket" raw "$(socket_kind true "$AS_NOBODY" "$bin")"
  status=$(netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1; $(held "$AS_NOBODY $bin 127.0.0.1 30")")
  check "$kind: no capability left" "$none" "$(echo "$status" | caps)"
  check "$kind: no raised id left" "$nobody_ids" "$(echo "$status" | ids)"
  if [ -x "$PEER" ]; then
    status=$(unshare -n -m sh -c "ip link set lo up; mount --bind $WORK/resolv.conf /etc/resolv.conf
      $(ready sink-$kind) $PEER sink 60 >/dev/null & sink=\$!; $AWAIT sink-$kind
      $(held "$AS_NOBODY $bin slow.test 30"); kill \$sink")
    check "$kind: no capability left while a name is looked up" "$none" "$(echo "$status" | caps)"
    check "$kind: no raised id left while a name is looked up" "$nobody_ids" "$(echo "$status" | ids)"
  fi
done

# Where the bounding set lacks CAP_NET_RAW (a container run with every
# capability dropped): a file granted it permitted only still starts, and
# answers by ping socket where the group range allows; one granted it
# effective too cannot even be run there (exec fails: 126).
if [ -n "$kinds" ]; then
  bounded="setpriv --bounding-set=-net_raw"
  split "$(netns_sh "$OPEN_RANGE; $TIMED $bounded $AS_NOBODY $WORK/netchk-cap-p 127.0.0.1 1")"
  check "cap-p without net_raw in the bounding set: answers" "0|Have 127.0.0.1 ok" "$rc|$out"
  check "cap-p without net_raw in the bounding set: by a ping socket" datagram \
    "$(socket_kind "$OPEN_RANGE" "$bounded $AS_NOBODY" "$WORK/netchk-cap-p")"
  split "$(netns_sh "$OPEN_RANGE; $TIMED $bounded $AS_NOBODY $WORK/netchk-cap-ep 127.0.0.1 1 2>/dev/null")"
  check "cap-ep without net_raw in the bounding set: cannot start" 126 "$rc"
fi

finish

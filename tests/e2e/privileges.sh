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

# A capability, setuid root or root itself opens the raw socket, then gives
# every privilege up for good: look at the process while it waits on a silent
# host, and while it waits on a name server that never answers. The packages
# grant the capability permitted only (=p), and netchk raises it itself; one
# granted effective too (+ep, as a user may) serves the same, and so does one
# given ambient, as a hardened systemd unit or setpriv gives it. A root run
# ends as nobody. None of them may be taken over by another process of the
# user it ends as: no descriptor to be had with pidfd_getfd, no /proc/PID/fd
# to list.
cp "$NETCHK" "$WORK/netchk-cap-p"
setcap cap_net_raw=p "$WORK/netchk-cap-p"
cp "$NETCHK" "$WORK/netchk-cap-ep"
setcap cap_net_raw+ep "$WORK/netchk-cap-ep"
cp "$NETCHK" "$WORK/netchk-suid"
chmod 4755 "$WORK/netchk-suid"
printf 'nameserver 127.0.0.53\noptions timeout:30 attempts:1\n' >"$WORK/resolv.conf"
target_command "$HELPERS/take_fd" take_fd
# What the process holds once it waits, its sockets open by then, and what a
# process of nobody's gets of it.
held() {  # command...
  echo "$* >/dev/null & pid=\$!
    for i in \$(seq 400); do ls -l /proc/\$pid/fd 2>/dev/null | grep -q socket && break; sleep 0.05; done
    sleep 0.5; grep -E '^(Uid|Gid|Groups|Cap[A-Z][a-z]+|NoNewPrivs):' /proc/\$pid/status
    echo taken: \$($AS_NOBODY $WORK/take_fd \$pid)
    $AS_NOBODY ls /proc/\$pid/fd >/dev/null 2>&1 && echo fds: listed || echo fds: hidden
    kill \$pid"
}
lines() { grep -E "$1" | tr -d ' \t' | tr '\n' ' ' | sed 's/ $//'; }
none="CapPrm:0000000000000000 CapEff:0000000000000000 CapAmb:0000000000000000"
nobody_ids="Uid:65534655346553465534 Gid:65534655346553465534 Groups:"
sealed="NoNewPrivs:1 taken:EPERM fds:hidden"
check_held() {  # name status
  check "$1: no capability left" "$none" "$(echo "$2" | lines 'CapPrm|CapEff|CapAmb')"
  check "$1: nobody's ids alone" "$nobody_ids" "$(echo "$2" | lines 'Uid|Gid|Groups')"
  check "$1: nothing to regain, nothing to take over" "$sealed" "$(echo "$2" | lines 'NoNewPrivs|taken|fds')"
}
ambient="setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps +net_raw --ambient-caps +net_raw --no-new-privs"

# "kind|how it is started": each answers by a raw socket with the range closed.
starts=("cap-p|$AS_NOBODY $WORK/netchk-cap-p" "cap-ep|$AS_NOBODY $WORK/netchk-cap-ep"
  "suid|$AS_NOBODY $WORK/netchk-suid" "ambient|$ambient $NETCHK" "root|$NETCHK")
emulator_limits "file capabilities, setuid and a look at the process, which the emulator does not take up" && starts=()
for start in "${starts[@]}"; do
  kind=${start%%|*} run=${start#*|}
  bin=${run##* } user=${run%"${run##* }"}
  split "$(netns_sh "$TIMED $run 127.0.0.1 1")"
  check "$kind: answers with the range closed" "0|Have 127.0.0.1 ok" "$rc|$out"
  check "$kind: by a raw socket" raw "$(socket_kind true "$user" "$bin")"
  check_held "$kind" "$(netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1; $(held "$run 127.0.0.1 30")")"
  if [ -x "$PEER" ]; then
    check_held "$kind, while a name is looked up" "$(unshare -n -m sh -c "ip link set lo up
      mount --bind $WORK/resolv.conf /etc/resolv.conf
      $(ready sink-$kind) $PEER sink 60 >/dev/null & sink=\$!; $AWAIT sink-$kind
      $(held "$run slow.test 30"); kill \$sink")"
  fi
done
# Root with the group range open takes a raw socket all the same, and ends the same.
if [ ${#starts[@]} -gt 0 ]; then
  check "root, range open: by a raw socket" raw "$(socket_kind "$OPEN_RANGE" "")"
  check_held "root, range open" "$(netns_sh "$OPEN_RANGE; sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
    $(held "$NETCHK 127.0.0.1 30")")"
  if [ -x "$PEER" ]; then
    check_held "root, range open, while a name is looked up" "$(unshare -n -m sh -c "ip link set lo up; $OPEN_RANGE
      mount --bind $WORK/resolv.conf /etc/resolv.conf
      $(ready sink-open) $PEER sink 60 >/dev/null & sink=\$!; $AWAIT sink-open
      $(held "$NETCHK slow.test 30"); kill \$sink")"
  fi
fi

# Only opening the sockets is done with privilege: the routing table, asked
# for the link of an unscoped link-local address, is asked after the drop.
if [ ${#starts[@]} -gt 0 ]; then
  need_command strace
  netns_sh "ip -6 addr add fe80::1/64 dev lo nodad; $OWN6 fe80::1 lo
    strace -f -qq -e trace=socket,capset -o $WORK/trace $NETCHK fe80::1 1 >/dev/null"
  check "root: the route asked after the drop" "capset AF_NETLINK" \
    "$(grep -o -e capset -e AF_NETLINK "$WORK/trace" | uniq | tr '\n' ' ' | sed 's/ $//')"
fi

# A setgid install: the group it runs with opens the ping socket where the
# group range lets that group alone in, and is given up once the socket is
# open; with the range closed to it too, it is not permitted.
if [ ${#starts[@]} -gt 0 ]; then
  cp "$NETCHK" "$WORK/netchk-sgid"
  chgrp 4242 "$WORK/netchk-sgid"
  chmod 2755 "$WORK/netchk-sgid"
  only_4242="sysctl -q -w net.ipv4.ping_group_range='4242 4242'"
  split "$(netns_sh "$only_4242; $TIMED $AS_NOBODY $WORK/netchk-sgid 127.0.0.1 1")"
  check "sgid: answers through its group" "0|Have 127.0.0.1 ok" "$rc|$out"
  check "sgid: by a ping socket" datagram "$(socket_kind "$only_4242" "$AS_NOBODY" "$WORK/netchk-sgid")"
  split "$(netns_sh "$TIMED $AS_NOBODY $WORK/netchk-sgid 127.0.0.1 1")"
  check "sgid, the range closed to its group: not permitted" \
    "251|Host 127.0.0.1 not responding timeout = 1 sec, rc = -5" "$rc|$out"
  check_held "sgid" "$(netns_sh "$only_4242; sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
    $(held "$AS_NOBODY $WORK/netchk-sgid 127.0.0.1 30")")"
fi

# Root of a user namespace that maps uid 0 alone has no other id to take: it
# stays uid 0, with every capability set empty, the bounding set too, and
# answers the same.
if [ ${#starts[@]} -gt 0 ] && unshare --user --map-root-user true 2>/dev/null; then
  userns="unshare --user --map-root-user --net sh -c"
  check "root of a user namespace: answers" "Have 127.0.0.1 ok" "$($userns "ip link set lo up; $NETCHK 127.0.0.1 1")"
  check "root of a user namespace: nothing left to use or regain" \
    "Uid:0000 CapInh:0000000000000000 CapPrm:0000000000000000 CapEff:0000000000000000 CapBnd:0000000000000000 CapAmb:0000000000000000 NoNewPrivs:1" \
    "$($userns "ip link set lo up; sysctl -q -w net.ipv4.icmp_echo_ignore_all=1; $(held "$NETCHK 127.0.0.1 30")" |
      lines 'Uid|Cap|NoNewPrivs')"
fi

# Where the bounding set lacks CAP_NET_RAW (a container run with every
# capability dropped): a file granted it permitted only still starts, and
# answers by ping socket where the group range allows; one granted it
# effective too cannot even be run there (exec fails: 126).
if [ ${#starts[@]} -gt 0 ]; then
  bounded="setpriv --bounding-set=-net_raw"
  split "$(netns_sh "$OPEN_RANGE; $TIMED $bounded $AS_NOBODY $WORK/netchk-cap-p 127.0.0.1 1")"
  check "cap-p without net_raw in the bounding set: answers" "0|Have 127.0.0.1 ok" "$rc|$out"
  check "cap-p without net_raw in the bounding set: by a ping socket" datagram \
    "$(socket_kind "$OPEN_RANGE" "$bounded $AS_NOBODY" "$WORK/netchk-cap-p")"
  split "$(netns_sh "$OPEN_RANGE; $TIMED $bounded $AS_NOBODY $WORK/netchk-cap-ep 127.0.0.1 1 2>/dev/null")"
  check "cap-ep without net_raw in the bounding set: cannot start" 126 "$rc"
fi

finish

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
# process of the user it ends as (nobody, or uid 1500 as $AS) gets of it.
AS=$AS_NOBODY
held() {  # command...
  echo "$* >/dev/null & pid=\$!
    for i in \$(seq 400); do ls -l /proc/\$pid/fd 2>/dev/null | grep -q socket && break; sleep 0.05; done
    sleep 0.5; grep -E '^(Uid|Gid|Groups|Cap[A-Z][a-z]+|NoNewPrivs):' /proc/\$pid/status
    echo taken: \$($AS $WORK/take_fd \$pid)
    $AS ls /proc/\$pid/fd >/dev/null 2>&1 && echo fds: listed || echo fds: hidden
    kill \$pid"
}
lines() { grep -E "$1" | tr -d ' \t' | tr '\n' ' ' | sed 's/ $//'; }
none="CapPrm:0000000000000000 CapEff:0000000000000000 CapAmb:0000000000000000"
nobody_ids="Uid:65534655346553465534 Gid:65534655346553465534 Groups:"
sealed="NoNewPrivs:1 taken:EPERM fds:hidden"
full_bounding="CapBnd:$(grep CapBnd /proc/self/status | tr -d ' \t' | cut -d: -f2)"
check_held() {  # name status [ids]
  check "$1: no capability left" "$none" "$(echo "$2" | lines 'CapPrm|CapEff|CapAmb')"
  check "$1: the ids it ends with alone" "${3:-$nobody_ids}" "$(echo "$2" | lines 'Uid|Gid|Groups')"
  check "$1: the bounding set as it was" "$full_bounding" "$(echo "$2" | lines 'CapBnd')"
  check "$1: nothing to regain, nothing to take over" "$sealed" "$(echo "$2" | lines 'NoNewPrivs|taken|fds')"
}
ambient="setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps +net_raw --ambient-caps +net_raw --no-new-privs"
# A user of its own, not nobody, for the setuid start: it must end as its invoker.
user1500="setpriv --reuid=1500 --regid=1500 --clear-groups"
ids1500="Uid:1500150015001500 Gid:1500150015001500 Groups:"

# "kind|ids it ends with|how it is started": each answers by a raw
# socket with the range closed. The bounding set stays as it was (under
# no-new-privs it grants nothing); a root start with groups of its own, or
# with another effective uid, ends as nobody all the same.
starts=("cap-p||$AS_NOBODY $WORK/netchk-cap-p" "cap-ep||$AS_NOBODY $WORK/netchk-cap-ep"
  "suid|$ids1500|$user1500 $WORK/netchk-suid" "ambient||$ambient $NETCHK" "root||$NETCHK"
  "root with groups||setpriv --groups 4242,4243 $NETCHK"
  "real uid 0, effective 1500||setpriv --euid 1500 --egid 1500 --keep-groups $NETCHK")
emulator_limits "file capabilities, setuid and a look at the process, which the emulator does not take up" && starts=()
for start in "${starts[@]}"; do
  IFS='|' read -r kind ids run <<<"$start"
  AS=$AS_NOBODY; [ "$ids" = "$ids1500" ] && AS=$user1500
  bin=${run##* } user=${run%"${run##* }"}
  split "$(netns_sh "$TIMED $run 127.0.0.1 1")"
  check "$kind: answers with the range closed" "0|Have 127.0.0.1 ok" "$rc|$out"
  check "$kind: by a raw socket" raw "$(socket_kind true "$user" "$bin")"
  check_held "$kind" "$(netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1; $(held "$run 127.0.0.1 30")")" \
    "${ids:-$nobody_ids}"
  if [ -x "$PEER" ]; then
    check_held "$kind, while a name is looked up" "$(unshare -n -m sh -c "ip link set lo up
      mount --bind $WORK/resolv.conf /etc/resolv.conf
      $(ready "sink-${kind//[ ,]/-}") $PEER sink 60 >/dev/null & sink=\$!; $AWAIT "sink-${kind//[ ,]/-}"
      $(held "$run slow.test 30"); kill \$sink")" "${ids:-$nobody_ids}"
  fi
done
AS=$AS_NOBODY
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

# A drop that cannot be completed fails closed: each step made to fail by
# strace's fault injection ends the run -6 before anything is sent. The
# prctl steps are found by their place among the run's prctl calls.
if [ ${#starts[@]} -gt 0 ]; then
  need_command strace
  # strace counts each system call of a process apart, and a 32-bit netchk's
  # calls are other calls than those of the 64-bit setpriv before it: for it,
  # count from its own exec.
  elf32=""; readelf -h "$NETCHK" 2>/dev/null | grep -q 'ELF32' && elf32=yes
  nth() {  # who call what [k]: the place, among who's calls of call, of the first (or k-th) that names what
    local from=1
    [ -n "$elf32" ] && from=$(grep -n 'execve(' "$WORK/calls-$1" | tail -n1 | cut -d: -f1)
    tail -n +"$from" "$WORK/calls-$1" | grep -E "^[0-9]+ +$2\\(" | grep -n -F -e "$3" | sed -n "${4:-1}p" | cut -d: -f1
  }
  cp "$NETCHK" "$WORK/netchk-sgid"
  chgrp 4242 "$WORK/netchk-sgid"
  chmod 2755 "$WORK/netchk-sgid"
  start_of() {  # who: how that start is run
    case $1 in
      root) echo "$NETCHK" ;;
      cap-p) echo "$AS_NOBODY $WORK/netchk-cap-p" ;;
      suid) echo "$user1500 $WORK/netchk-suid" ;;
      sgid) echo "$AS_NOBODY $WORK/netchk-sgid" ;;
    esac
  }
  uid_call=setresuid gid_call=setresgid; [ -n "$elf32" ] && uid_call=setresuid32 gid_call=setresgid32
  ids_calls=$uid_call,$gid_call
  for who in root cap-p suid sgid; do
    netns_sh "$STRACE -f -qq -e trace=prctl,capset,execve,$ids_calls -o $WORK/calls-$who $(start_of $who) 127.0.0.1 1 >/dev/null"
  done
  # The order of a drop, from the trace of each start: hidden before its
  # sockets open; real and effective ids changed, hidden again, and only then
  # the saved ids (no effective id changes then, so it stays hidden).
  # A sanitizer build started setgid runs its leak check at exit whatever
  # ASAN_OPTIONS say (seen in the asan stage), and that check fails under
  # strace: the setgid start's traced cases are for the binary as it ships.
  traced_starts="root suid sgid"
  [ -n "${LSAN_OPTIONS:-}" ] && traced_starts="root suid" && echo "note: sanitizer build: the setgid start is not traced"
  for who in $traced_starts; do
    netns_sh "$STRACE -f -qq -e trace=prctl,socket,execve,$ids_calls -o $WORK/order-$who $(start_of $who) 127.0.0.1 1 >/dev/null"
    [ -n "$elf32" ] && sed -i "1,$(grep -n 'execve(' "$WORK/order-$who" | tail -n1 | cut -d: -f1)d" "$WORK/order-$who"
    check "$who: the order of the drop" "hidden socket ids hidden saved" "$(awk '
      /PR_SET_DUMPABLE/ { print "hidden" } /socket\(AF_INET6?, [^,]*, IPPROTO_ICMP/ { print "socket" }
      /setres[ug]id(32)?\([0-9]+, [0-9]+, -1\)/ { print "ids" } /setres[ug]id(32)?\(-1, -1, [0-9]+\)/ { print "saved" }' \
      "$WORK/order-$who" | uniq | tr '\n' ' ' | sed 's/ $//')"
  done
  # And its sockets are closed before it ends: an exiting process drops its
  # memory, and with it that guard, before its descriptors.
  netns_sh "$STRACE -f -qq -e trace=socket,close,exit_group -o $WORK/exit-root $NETCHK 127.0.0.1 1 >/dev/null"
  check "root: its socket closed before it exits" "1 of 1" "$(icmp_closed_before "$WORK/exit-root" 'exit_group\(')"
  faults=("root|setgroups|setgroups,setgroups32:error=EPERM" "root|setresgid|setresgid,setresgid32:error=EPERM"
    "root|setresuid|setresuid,setresuid32:error=EPERM"
    "root|no-new-privs|prctl:error=EPERM:when=$(nth root prctl PR_SET_NO_NEW_PRIVS)"
    "root|dumpable|prctl:error=EPERM:when=$(nth root prctl PR_SET_DUMPABLE)"
    "cap-p|no-new-privs|prctl:error=EPERM:when=$(nth cap-p prctl PR_SET_NO_NEW_PRIVS)"
    "cap-p|emptying the capability sets|capset:error=EPERM:when=$(nth cap-p capset 'effective=0, permitted=0')"
    "root|raising the permitted set|capset:error=EPERM:when=$(nth root capset 'permitted=')"
    "root|giving up the saved uid|$uid_call:error=EPERM:when=$(nth root 'setresuid(32)?' '-1, -1, 65534')"
    "root|hiding again|prctl:error=EPERM:when=$(nth root prctl PR_SET_DUMPABLE 2)"
    "suid|the real and effective uid|$uid_call:error=EPERM:when=$(nth suid 'setresuid(32)?' '1500, 1500, -1')"
    "suid|the saved uid|$uid_call:error=EPERM:when=$(nth suid 'setresuid(32)?' '-1, -1, 1500')"
    "suid|hiding again|prctl:error=EPERM:when=$(nth suid prctl PR_SET_DUMPABLE 2)"
    "sgid|the real and effective gid|$gid_call:error=EPERM:when=$(nth sgid 'setresgid(32)?' '65534, 65534, -1')"
    "sgid|the saved gid|$gid_call:error=EPERM:when=$(nth sgid 'setresgid(32)?' '-1, -1, 65534')")
  [ -n "${LSAN_OPTIONS:-}" ] && faults=("${faults[@]/#sgid|*/}")
  for f in "${faults[@]}"; do
    [ -n "$f" ] || continue
    IFS='|' read -r who step inject <<<"$f"
    run=$(start_of $who)
    out=$(netns_sh "$STRACE -f -qq -e trace=sendto,prctl,capset,${inject%%:*} -e inject=$inject \
      -o $WORK/fault $run 127.0.0.1 1"); rc=$?
    check "$who: $step fails: -6" "250|Host 127.0.0.1 not responding timeout = 1 sec, rc = -6" "$rc|$out"
    check "$who: $step fails: nothing sent" 0 "$(grep -c 'sendto(' "$WORK/fault")"
  done
fi

# Once the addresses are known, nothing new can be opened or started: the two
# limits at 0 (descriptors: the two poll takes, below the numbers free) while
# the run waits, for an address, a name, and scoped and unscoped link-local
# literals, each of which still answers.
if [ -n "${LSAN_OPTIONS:-}" ]; then
  echo "note: sanitizer build, whose leak check at exit needs descriptors and a thread: no limits set"
elif emulator_limits "a look at the process, which the emulator does not take up"; then
  :
else
  printf '127.0.0.1 db.test\n' >"$WORK/hosts"
  printf 'hosts: files\n' >"$WORK/nsswitch.conf"
  setup="ip -6 addr add fe80::1/64 dev lo nodad; $OWN6 fe80::1 lo
    mount --bind $WORK/hosts /etc/hosts; mount --bind $WORK/nsswitch.conf /etc/nsswitch.conf"
  for host in 127.0.0.1 db.test fe80::1%lo fe80::1; do
    out=$(unshare -n -m sh -c "ip link set lo up; $setup; $NETCHK $host 1")
    check "$host answers" "Have $host ok" "$out"
    limits=$(unshare -n -m sh -c "ip link set lo up; $setup
      sysctl -q -w net.ipv4.icmp_echo_ignore_all=1 net.ipv6.icmp.echo_ignore_all=1
      $NETCHK $host 30 >/dev/null & pid=\$!
      for i in \$(seq 400); do grep -q 'open files *2 ' /proc/\$pid/limits 2>/dev/null && break; sleep 0.05; done
      cat /proc/\$pid/limits; kill \$pid" |
      awk '/^Max processes/ { p = $3 " " $4 } /^Max open files/ { f = $4 " " $5 } END { print "processes " p ", files " f }')
    check "$host: nothing new to open or start while it waits" "processes 0 0, files 2 2" "$limits"
  done
fi

# Only opening the sockets is done with privilege: the routing table, asked
# for the link of an unscoped link-local address, is asked after the drop.
if [ ${#starts[@]} -gt 0 ]; then
  need_command strace
  netns_sh "ip -6 addr add fe80::1/64 dev lo nodad; $OWN6 fe80::1 lo
    $STRACE -f -qq -e trace=socket,capset -o $WORK/trace $NETCHK fe80::1 1 >/dev/null"
  check "root: the route asked after the drop" "capset AF_NETLINK" \
    "$(grep -o -e capset -e AF_NETLINK "$WORK/trace" | uniq | tr '\n' ' ' | sed 's/ $//')"
fi

# A setgid install: the group it runs with opens the ping socket where the
# group range lets that group alone in, and is given up once the socket is
# open; with the range closed to it too, it is not permitted.
if [ ${#starts[@]} -gt 0 ]; then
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
  # Staying uid 0 is allowed only with the bounding set emptied.
  $userns "ip link set lo up; $STRACE -f -qq -e trace=prctl,execve -o $WORK/calls-userns $NETCHK 127.0.0.1 1 >/dev/null"
  out=$($userns "ip link set lo up; $STRACE -f -qq -o /dev/null -e trace=prctl,sendto \
    -e inject=prctl:error=EPERM:when=$(nth userns prctl PR_CAPBSET_DROP) $NETCHK 127.0.0.1 1")
  check "root of a user namespace, the bounding set not emptied: -6" \
    "Host 127.0.0.1 not responding timeout = 1 sec, rc = -6" "$out"
fi

# Root never given a capability (a container run with every capability
# dropped) cannot become nobody, and holds nothing to give up: it stays uid 0,
# every set empty, and answers by a ping socket where the range allows.
if [ ${#starts[@]} -gt 0 ]; then
  bare="setpriv --bounding-set=-all --inh-caps=-all"
  split "$(netns_sh "$OPEN_RANGE; $TIMED $bare $NETCHK 127.0.0.1 1")"
  check "root without capabilities: answers" "0|Have 127.0.0.1 ok" "$rc|$out"
  check "root without capabilities: nothing left to use or regain" \
    "Uid:0000 CapInh:0000000000000000 CapPrm:0000000000000000 CapEff:0000000000000000 CapBnd:0000000000000000 CapAmb:0000000000000000 NoNewPrivs:1" \
    "$(netns_sh "$OPEN_RANGE; sysctl -q -w net.ipv4.icmp_echo_ignore_all=1; $(held "$bare $NETCHK 127.0.0.1 30")" |
      lines 'Uid|Cap|NoNewPrivs')"
fi

# Root whose bounding set holds CAP_NET_RAW alone (a container run with
# --cap-drop ALL --cap-add NET_RAW, a unit's CapabilityBoundingSet=CAP_NET_RAW)
# can neither leave uid 0 nor empty the bounding set: under no-new-privs that
# set grants nothing, and it answers by a raw socket with the range closed.
if [ ${#starts[@]} -gt 0 ]; then
  net_raw="setpriv --bounding-set=-all,+net_raw --inh-caps=-all"
  split "$(netns_sh "$TIMED $net_raw $NETCHK 127.0.0.1 1")"
  check "root holding CAP_NET_RAW alone: answers" "0|Have 127.0.0.1 ok" "$rc|$out"
  check "root holding CAP_NET_RAW alone: by a raw socket" raw "$(socket_kind true "$net_raw")"
  check "root holding CAP_NET_RAW alone: nothing left to use or regain" \
    "Uid:0000 CapInh:0000000000000000 CapPrm:0000000000000000 CapEff:0000000000000000 CapBnd:0000000000002000 CapAmb:0000000000000000 NoNewPrivs:1" \
    "$(netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1; $(held "$net_raw $NETCHK 127.0.0.1 30")" |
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

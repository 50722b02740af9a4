#!/bin/bash
# The process in odd surroundings: closed standard streams, few descriptors, a
# root with nothing but the binary, and a stop in the middle of a wait.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command ldd chroot
[ -x "$PEER" ] || skip "needs the icmp_peer helper"
unshare -n -m true 2>/dev/null || skip "cannot create a mount namespace (unshare -m)"

# Standard output closed while a lookup waits on a name server that never
# answers: the report must not go out on the resolver's socket.
printf 'nameserver 127.0.0.53\noptions timeout:30 attempts:1\n' >"$WORK/resolv.conf"
rc=$(unshare -n -m sh -c "ip link set lo up; mount --bind $WORK/resolv.conf /etc/resolv.conf
  $(ready sink) $PEER sink 60 >$WORK/sink & sink=\$!; $AWAIT sink; $NETCHK slow.test 1 >&-; echo \$?; kill \$sink")
check "closed stdout during a lookup: status" 249 "$rc"
check "closed stdout during a lookup: nothing of the report reaches the server" 0 \
  "$(grep -c -a 'not responding' "$WORK/sink")"

# A write of the line that a signal interrupts before anything went out
# (EINTR, by strace's fault injection) is made again: the line is not lost.
if ! emulator_limits "strace's fault injection, which would trace the emulator"; then
  need_command strace
  out=$(netns_sh "$STRACE -qq -o /dev/null -e trace=write -e inject=write:error=EINTR:when=1 $NETCHK 127.0.0.1 1")
  check "an interrupted write: the line all the same" "Have 127.0.0.1 ok" "$out"
fi

# A sanitizer's run-time needs descriptors and /proc of its own, which the next
# two cases take away: they are for the binary as it ships.
if ldd "$NETCHK" 2>/dev/null | grep -q -e libasan -e libubsan; then
  echo "note: sanitizer build, descriptor limits and the minimal root are left out"
  limits="" root_case=""
elif emulator_limits "descriptor limits and the minimal root, which the emulator needs more of"; then
  limits="" root_case=""
else
  limits="4 5 6" root_case=yes
fi

# Too few descriptors for the sockets or the lookup: one line of the table, no abort.
table=" 0 249 250 251 252 253 254 "
for limit in $limits; do
  for host in localhost 127.0.0.1; do
    # Only the three standard descriptors are inherited, as from a login shell.
    unshare -n bash -c 'ip link set lo up; for f in /proc/$$/fd/*; do n=${f##*/}; [ "$n" -gt 2 ] && eval "exec $n>&-"; done
      ulimit -n "$1"; exec "$2" "$3" 1' _ "$limit" "$NETCHK" "$host" >"$WORK/out" 2>"$WORK/err"
    rc=$?
    check "ulimit -n $limit, $host: a status of the table" yes "$([[ $table == *" $rc "* ]] && echo yes)"
    check "ulimit -n $limit, $host: one line" 1 "$(wc -l <"$WORK/out")"
    check "ulimit -n $limit, $host: nothing on stderr" "" "$(cat "$WORK/err")"
  done
done

# A root that holds the binary and what ldd lists, as a minimal container image:
# no libgcc_s, no /dev, no resolver configuration.
if [ -n "$root_case" ]; then
  root=$WORK/root
  mkdir -p "$root"
  cp "$NETCHK" "$root/netchk"
  for lib in $(ldd "$NETCHK" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
  netns_sh "chroot $root /netchk nosuch.test 1 >$WORK/out 2>$WORK/err; echo \$? >$WORK/rc"
  check "minimal root, a name: no server to ask" "249|Host nosuch.test not responding timeout = 1 sec, rc = -7" \
    "$(cat "$WORK/rc")|$(cat "$WORK/out")"
  check "minimal root, a name: nothing on stderr" "" "$(cat "$WORK/err")"
  check "minimal root, an address" "Have 127.0.0.1 ok" "$(netns_sh "chroot $root /netchk 127.0.0.1 1")"
fi

# A run of three-second attempts at a silent host, stopped $2 s into its
# first attempt and continued $3 s later. Runs beside it ask other hosts.
stopped() {  # host after for
  netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
    $TIMED $NETCHK $1 3 &
    for i in \$(seq 500); do pid=\$(pgrep -f '^$NETCHK $1 |/target/netch[k] $1 ') && break; sleep 0.01; done
    sleep $2; kill -STOP \$pid; sleep $3; kill -CONT \$pid; wait"
}
# Stopped past the end of its attempt (0.3 s in, for 4 s), the attempt is over
# as it continues, and the four others take their three seconds: 16.3 s. Had
# the stop not counted, the first attempt would wait 2.7 s more (19 s).
stopped 127.0.0.1 0.3 4 >"$WORK/long-stop" &
# Stopped briefly inside it (0.5 s in, for 0.5 s), the attempt still waits out
# its time-out: 15 s. One that ended on the interrupted wait would take 13 s.
stopped 127.0.0.3 0.5 0.5 >"$WORK/short-stop" &

# All three standard descriptors closed, while netchk waits on a silent host
# and while it waits on a name server that never answers: the status stands,
# and neither a socket nor anything of the lookup holds 0, 1 or 2, where the
# report would be written. What holds them is read from /proc during the wait.
closed_all() {  # host
  unshare -n -m sh -c "ip link set lo up; sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
    mount --bind $WORK/resolv.conf /etc/resolv.conf
    $(ready sink-all-$1) $PEER sink 60 >$WORK/sink-all & sink=\$!; $AWAIT sink-all-$1
    $NETCHK $1 2 <&- >&- 2>&- & run=\$!
    sleep 1; for fd in 0 1 2; do readlink /proc/\$run/fd/\$fd || echo closed; done >$WORK/fds-$1
    wait \$run; echo \$?; kill \$sink"
}
rc=$(closed_all 127.0.0.2)
check "all three closed, an address: status" 254 "$rc"
check "all three closed, an address: no socket on 0-2" "" "$(grep -E 'socket|closed' "$WORK/fds-127.0.0.2")"
rc=$(closed_all slow.test)
check "all three closed, a name: status" 249 "$rc"
check "all three closed, a name: no socket on 0-2" "" "$(grep -E 'socket|closed' "$WORK/fds-slow.test")"
check "all three closed, a name: nothing of the report reaches the server" 0 \
  "$(grep -c -a 'not responding' "$WORK/sink-all")"

wait
split "$(cat "$WORK/long-stop")"
check "stopped past the attempt's end" "254|Host 127.0.0.1 not responding timeout = 3 sec, rc = -2" "$rc|$out"
check_between "stopped time counts against the attempt" 16.0 18.0 "$secs"
split "$(cat "$WORK/short-stop")"
check "stopped inside the attempt" "254|Host 127.0.0.3 not responding timeout = 3 sec, rc = -2" "$rc|$out"
check_between "a short stop does not end the attempt" 15.0 16.5 "$secs"

finish

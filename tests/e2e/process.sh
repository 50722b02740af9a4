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
  $PEER sink 6 >$WORK/sink & sleep 0.2; $NETCHK slow.test 1 >&-; echo \$?; wait")
check "closed stdout during a lookup: status" 249 "$rc"
check "closed stdout during a lookup: nothing of the report reaches the server" 0 \
  "$(grep -c -a 'not responding' "$WORK/sink")"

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

# Stopped 0.3 s into its first one-second attempt and continued 2 s later, the
# attempt is over at once; the four others take their second each.
split "$(netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
  $TIMED $NETCHK 127.0.0.1 1 &
  for i in \$(seq 200); do pid=\$(pgrep -f '^$NETCHK |$NETCHK[.]target ') && break; sleep 0.01; done
  sleep 0.3; kill -STOP \$pid; sleep 2; kill -CONT \$pid; wait")"
check "stopped and continued" "254|Host 127.0.0.1 not responding timeout = 1 sec, rc = -2" "$rc|$out"
check_between "stopped time counts against the attempt" 6.2 6.6 "$secs"

finish

#!/bin/bash
# Off-path forgers and floods: a forged error must not end a wait, and a flood
# of other programs' echo replies must not crowd ours out.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command nft setpriv
[ -x "$PEER" ] || skip "needs the icmp_peer helper"
silence_loopback

# Root gets raw sockets (the group range stays closed), nobody datagram ones.
range_root=true range_nobody=$OPEN_RANGE
check "root: raw sockets" raw "$(socket_kind "$range_root" "")"
check "nobody: datagram sockets" datagram "$(socket_kind "$range_nobody" "$AS_NOBODY")"

# A forger sees each request to the silent address and answers it at once with
# an unreachable error that quotes our identifier and sequence, but not our
# payload: with a foreign one, or with nothing after the echo header.
for who in root nobody; do
  user=""; range=$range_root
  [ $who = nobody ] && user=$AS_NOBODY range=$range_nobody
  for fam in 4 6; do
    host=127.0.0.2; [ $fam = 6 ] && host=::1
    for quote in full short; do
      netns_sh "$range; nft -f $WORK/silent.nft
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

# Floods of forged errors quoting requests with other identifiers, of the
# family waited on and of the other one, beside five silent one-second
# attempts: the kernel drops them, and they cost the wait next to no CPU.
cpu="bash -c 'TIMEFORMAT=\"%3U %3S\"; { time $NETCHK \$0 1 >/dev/null; } 2>&1'"
for who in root nobody; do
  user=""; range=$range_root
  [ $who = nobody ] && user=$AS_NOBODY range=$range_nobody
  for c in 4:127.0.0.2:4 6:::1:6 4:127.0.0.2:6 6:::1:4; do
    fam=${c%%:*} flood=${c##*:} host=${c#*:}; host=${host%:*}
    netns_sh "$range; nft -f $WORK/silent.nft
      $PEER errflood$flood 6 & $PEER errflood$flood 6 & sleep 0.2
      $user ${cpu/\$0/$host}; wait" >"$WORK/cpu-$who-$fam-$flood" &
  done
done

# Nothing that queued before our first send may cost us our reply: while the
# name is looked up (DNS first, of a server that never answers, then the hosts
# file: a second), foreign echo replies flood loopback.
unshare -n -m true 2>/dev/null || skip "cannot create a mount namespace (unshare -m)"
printf 'nameserver 127.0.0.53\noptions timeout:1 attempts:1\n' >"$WORK/resolv.conf"
printf 'hosts: dns files\n' >"$WORK/nsswitch.conf"
printf '127.0.0.1 slow.test\n' >"$WORK/hosts"
unshare -n -m sh -c "ip link set lo up; mount --bind $WORK/resolv.conf /etc/resolv.conf
  mount --bind $WORK/nsswitch.conf /etc/nsswitch.conf; mount --bind $WORK/hosts /etc/hosts
  $PEER sink 6 >/dev/null & for i in 1 2; do $PEER replies 5 & done; sleep 0.2
  $TIMED $NETCHK slow.test 3; wait" >"$WORK/queued" &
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
for who in root nobody; do
  for c in 4:4 6:6 4:6 6:4; do
    check_between "$who: CPU of an IPv${c%:*} wait beside IPv${c#*:} error floods" 0 0.3 \
      "$(awk '{ print $1 + $2 }' "$WORK/cpu-$who-${c%:*}-${c#*:}")"
  done
done
split "$(cat "$WORK/queued")"
if glibc_resolver "a lookup that asks DNS before the hosts file"; then
  check "a flood during the lookup: answered" "0|Have slow.test ok" "$rc|$out"
  check_between "a flood during the lookup: in the first attempt" 0.9 2.5 "$secs"
fi
check "late answers behind a flood all count" "$(printf 'Have 127.0.0.1 ok\n0\n%.0s' 1 2 3 4 5 6 7 8 9 10)" \
  "$(cat "$WORK/late-flood")"

finish

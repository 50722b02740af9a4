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
# payload: with a foreign one, or with nothing after the echo header. The run
# must wait out its five two-second attempts (10 s; had a forgery ended one,
# at most 8).
for who in root nobody; do
  user=""; range=$range_root
  [ $who = nobody ] && user=$AS_NOBODY range=$range_nobody
  for fam in 4 6; do
    host=127.0.0.2; [ $fam = 6 ] && host=::1
    for quote in full short; do
      netns_sh "$range; nft -f $WORK/silent.nft
        $(ready forge-$who-$fam-$quote) $PEER forge$fam $quote 60 >$WORK/forged-$who-$fam-$quote & forger=\$!
        $AWAIT forge-$who-$fam-$quote; $TIMED $user $NETCHK $host 2; kill \$forger; wait" >"$WORK/$who-$fam-$quote" &
    done
  done
done

# A host that answers half a second late, behind four floods of foreign echo
# replies: every check must still see its answer (raw socket, as root). The
# host answers ten requests, one a check: a reply the floods crowded out would
# cost a second request, and the last check would get no answer. Three-second
# attempts leave a machine busy with the floods the time to answer, and the
# floods run at the lowest priority: on a machine of two cores, four of them at
# full priority would otherwise keep netchk itself from running, which no
# filter can help; they still fill every queue while it waits.
# Why half a second: netchk has the kernel filter the floods once it has read
# their first packet, so a check kept off the processor from its request until
# the answer finds its queue full of theirs. A busy machine does that for 50 ms
# (about one check in 40, on two cores beside six busy loops), not for 500.
netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
  $(ready late) $PEER late 500 10 >/dev/null & floods=\$!
  for i in 1 2 3 4; do $(ready replies-\$i) nice -n 19 $PEER replies 60 & floods=\"\$floods \$!\"; done
  $AWAIT late replies-1 replies-2 replies-3 replies-4
  for i in 1 2 3 4 5 6 7 8 9 10; do $NETCHK 127.0.0.1 3; echo \$?; done; kill \$floods 2>/dev/null; wait" >"$WORK/late-flood" &
late=$!

# Floods of forged errors quoting requests with other identifiers, of the
# family waited on and of the other one, beside five silent one-second
# attempts: the kernel drops them, and they cost the wait next to no CPU.
# Their sixteen floods run at full priority, so only once the late host's checks are done.
wait $late
cpu="bash -c 'TIMEFORMAT=\"%3U %3S\"; { time $NETCHK \$0 1 >/dev/null; } 2>&1'"
for who in root nobody; do
  user=""; range=$range_root
  [ $who = nobody ] && user=$AS_NOBODY range=$range_nobody
  for c in 4:127.0.0.2:4 6:::1:6 4:127.0.0.2:6 6:::1:4; do
    fam=${c%%:*} flood=${c##*:} host=${c#*:}; host=${host%:*}
    netns_sh "$range; nft -f $WORK/silent.nft
      $(ready e1-$who-$c) $PEER errflood$flood 60 & e1=\$!; $(ready e2-$who-$c) $PEER errflood$flood 60 & e2=\$!
      $AWAIT e1-$who-$c e2-$who-$c; $user ${cpu/\$0/$host}; kill \$e1 \$e2; wait" >"$WORK/cpu-$who-$fam-$flood" &
  done
done

# Another user in the group range binds a ping socket of its own to each
# identifier /proc/net/icmp(6) shows: where the kernel let it share ours, our
# replies would go to it. The host answers 1.5 s late, so the thief has the
# time; netchk must get its answer in the first (six-second) attempt, and the
# thief no bind.
[ -x "$HELPERS/crafter" ] || skip "needs the crafter helper"
target_command "$HELPERS/crafter" crafter
for fam in 4 6; do
  host=127.0.0.2; [ $fam = 6 ] && host=::1
  netns_sh "$OPEN_RANGE; nft -f $WORK/silent.nft
    $WORK/crafter late$fam 60 $WORK/late$fam.ready >/dev/null & late=\$!
    setpriv --reuid=1500 --regid=1500 --clear-groups $WORK/crafter thief$fam 60 $WORK/thief$fam.ready \
      >$WORK/thief$fam.count & thief=\$!
    for i in \$(seq 200); do [ -e $WORK/late$fam.ready ] && [ -e $WORK/thief$fam.ready ] && break; sleep 0.05; done
    $TIMED $AS_NOBODY $NETCHK $host 6; kill \$late \$thief; wait" >"$WORK/thief$fam" &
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
  $(ready sink) $PEER sink 60 >/dev/null & helpers=\$!
  for i in 1 2; do $(ready lookup-flood-\$i) $PEER replies 60 & helpers=\"\$helpers \$!\"; done
  $AWAIT sink lookup-flood-1 lookup-flood-2; $TIMED $NETCHK slow.test 3; kill \$helpers; wait" >"$WORK/queued" &
wait

for who in root nobody; do
  for fam in 4 6; do
    host=127.0.0.2; [ $fam = 6 ] && host=::1
    for quote in full short; do
      name="$who: forged error quoting $quote request, IPv$fam"
      check "$name was sent" yes "$([ "$(cat "$WORK/forged-$who-$fam-$quote")" -ge 5 ] 2>/dev/null && echo yes)"
      split "$(cat "$WORK/$who-$fam-$quote")"
      check "$name is ignored" "254|Host $host not responding timeout = 2 sec, rc = -2" "$rc|$out"
      check_between "$name does not end the waits" 10 11.5 "$secs"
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
  check_between "a flood during the lookup: in the first attempt (of 3 s)" 0.9 2.9 "$secs"
fi
for fam in 4 6; do
  host=127.0.0.2; [ $fam = 6 ] && host=::1
  split "$(cat "$WORK/thief$fam")"
  check "IPv$fam: another user's ping socket on our identifier: answered" "0|Have $host ok" "$rc|$out"
  check_between "IPv$fam: another user's ping socket on our identifier: in the first attempt" 1 5.9 "$secs"
  check "IPv$fam: another user's ping socket on our identifier: no bind allowed" 0 "$(cat "$WORK/thief$fam.count")"
done
check "late answers behind a flood all count" "$(printf 'Have 127.0.0.1 ok\n0\n%.0s' 1 2 3 4 5 6 7 8 9 10)" \
  "$(cat "$WORK/late-flood")"

finish

#!/bin/bash
# Host texts that need a lookup, and those that need none. Each case gets its
# own network and mount namespace, with hosts and resolv.conf files of its own,
# so no query ever leaves this machine.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command nft setpriv prlimit
unshare -n -m true 2>/dev/null || skip "cannot create a mount namespace (unshare -m)"

cat >"$WORK/hosts" <<'EOF_HOSTS'
127.0.0.1 mixed.test
::1 mixed.test
127.0.0.3 refused.test
127.0.0.4 refused.test
EOF_HOSTS
# Longer than any DNS name, not too long for the hosts file.
long=$(printf 'n%.0s' $(seq 1100)).test
echo "127.0.0.1 $long" >>"$WORK/hosts"
# A name server that never answers: its queries are dropped, and counted.
printf 'nameserver 127.0.0.53\noptions timeout:30 attempts:1\n' >"$WORK/resolv.conf"
cat >"$WORK/rules.nft" <<'NFT'
table inet test {
  counter queries {}
  chain output {
    type filter hook output priority 0;
    udp dport 53 counter name queries
    tcp dport 53 counter name queries
  }
  chain input {
    type filter hook input priority 0;
    udp dport 53 drop
    ip6 daddr ::1 icmpv6 type echo-request drop
    ip daddr { 127.0.0.3, 127.0.0.4 } icmp type echo-request reject with icmp type host-unreachable
  }
}
NFT
# A name server that takes queries, with the C library's own time-outs.
printf 'nameserver 127.0.0.53\n' >"$WORK/silent-resolv.conf"
queries='nft list counter inet test queries | sed -n "s/.*packets \([0-9]*\).*/\1/p"'

isolated() {  # script: in a namespace with our hosts, resolver and rules
  unshare -n -m sh -c "ip link set lo up; nft -f $WORK/rules.nft
    mount --bind $WORK/hosts /etc/hosts; mount --bind $WORK/resolv.conf /etc/resolv.conf; $1"
}

if part basic; then
  # The machine's own resolver configuration, unreachable from an empty namespace:
  # no server could be asked, so that is no answer about the name.
  split "$(netns_sh "$TIMED $NETCHK nonexistent.invalid 3")"
  check "no name server reachable" "249|Host nonexistent.invalid not responding timeout = 3 sec, rc = -7" "$rc|$out"
  glibc_resolver "glibc's quick failure without a server" &&
  check_between "no name server reachable is quick (under one attempt's 3 s)" 0 2 "$secs"

  # Every address of a name in one call: ::1 sorts first and is silent, 127.0.0.1
  # answers, well inside the first three-second attempt.
  split "$(isolated "$TIMED $NETCHK mixed.test 3")"
  check "first valid reply of any address wins" "0|Have mixed.test ok" "$rc|$out"
  check_between "without waiting for the silent one" 0 2 "$secs"
  split "$(isolated "$TIMED $NETCHK refused.test 3")"
  check "all addresses refused" "252|Host refused.test not responding timeout = 3 sec, rc = -4" "$rc|$out"
  check_between "all refused is quick" 0 2 "$secs"

  # What the hosts file holds, the lookup finds, however long the name.
  split "$(isolated "$TIMED $NETCHK $long 1")"
  glibc_resolver "hosts-file names longer than a DNS name" &&
  check "a name of 1105 characters" "0|Have $long ok" "$rc|$out"

  # No thread to be had under a process limit: the lookup runs on the calling
  # thread instead (prlimit as nobody, whom the limit binds). DNS is asked first,
  # of a server that is not there, then the hosts file. A sanitizer's run-time
  # needs a thread of its own, which the limit takes away.
  if ldd "$NETCHK" 2>/dev/null | grep -q -e libasan -e libubsan; then
    echo "note: sanitizer build, the process limit is left out"
  elif emulator_limits "the process limit, as the emulator needs a thread of its own"; then
    :
  else
    printf 'nameserver 127.0.0.54\n' >"$WORK/refused-resolv.conf"
    printf 'hosts: dns files\n' >"$WORK/nsswitch.conf"
    split "$(isolated "$OPEN_RANGE; mount --bind $WORK/refused-resolv.conf /etc/resolv.conf
      mount --bind $WORK/nsswitch.conf /etc/nsswitch.conf
      $TIMED $AS_NOBODY prlimit --nproc=1 $NETCHK mixed.test 1")"
    check "no thread to be had" "0|Have mixed.test ok" "$rc|$out"
  fi
fi

if part hanging; then
  # A resolver that never answers costs each call its time-out and no more, and
  # the lookup is awaited again rather than started again. The host was never
  # asked: the name could not be resolved just now.
  r=$(isolated "$TIMED $NETCHK hang.test 2; $queries")
  split "$(echo "$r" | head -1)"
  check "hanging resolver" "249|Host hang.test not responding timeout = 2 sec, rc = -7" "$rc|$out"
  check_between "hanging resolver costs five time-outs (not four or six)" 10 11.5 "$secs"
  check "one lookup for all five attempts (A and AAAA)" 2 "$(echo "$r" | tail -1)"
fi

if part silent; then
  # A name server that takes every query and never answers, with the C
  # library's own time-outs (5 s, two tries): at 2 s each attempt is cut short by
  # its deadline, at the default some end when the library gives up; all say -7.
  if [ -x "$PEER" ]; then
    # The three runs at once, each read from a file of its own.
    unshare -n -m sh -c "ip link set lo up; mount --bind $WORK/silent-resolv.conf /etc/resolv.conf
      mount --bind $WORK/hosts /etc/hosts; $(ready sink) $PEER sink 90 >/dev/null & sink=\$!; $AWAIT sink
      $TIMED $NETCHK db.example.org 2 >$WORK/silent-1 & two=\$!; $TIMED $NETCHK db.example.org >$WORK/silent-2 & five=\$!
      bash -c 'TIMEFORMAT=\"%3U %3S\"; { time $NETCHK db.example.org 1 >/dev/null; } 2>$WORK/silent-3'
      wait \$two \$five; kill \$sink"
    r=$(cat "$WORK/silent-1" "$WORK/silent-2" "$WORK/silent-3")
    # The wait sleeps: where the deadline reached the kernel wrong (a 64-bit
    # time_t on a 32-bit machine) it returned at once, and spun.
    check_between "silent name server: the wait costs no CPU" 0 0.2 "$(echo "$r" | sed -n 3p | awk '{ print $1 + $2 }')"
    split "$(echo "$r" | sed -n 1p)"
    check "silent name server, 2 s" "249|Host db.example.org not responding timeout = 2 sec, rc = -7" "$rc|$out"
    # musl gives up after 5 s, inside the third attempt, which then ends early.
    glibc_resolver "glibc's own time-outs, longer than five two-second attempts" &&
    check_between "silent name server, 2 s: five time-outs" 10 11.5 "$secs"
    split "$(echo "$r" | sed -n 2p)"
    check "silent name server, default" "249|Host db.example.org not responding timeout = 5 sec, rc = -7" "$rc|$out"
    # The library gives up after 10 s, within an attempt, which then ends early.
    glibc_resolver "glibc's own time-outs" &&
    check_between "silent name server, default: at most five time-outs" 19.5 25.5 "$secs"

    # No thread to be had, under a process limit or in a cgroup whose pids
    # limit is reached: the lookup runs on the calling thread, and the C
    # library's own settings (each server's share of the time left, for each
    # name the search list makes, one try) bound it instead, in every attempt
    # alike, whatever the file holds: none of its own, a search list (and a
    # one-label name), two servers, two in rotation, and long times of its
    # own. Each name server is silent (127.0.0.54's queries dropped). Each of
    # five six-second attempts ends within a second past its time; had a
    # server or a name of the search list each had the time left, one would
    # take ten.
    if ! glibc_resolver "the resolver settings of glibc"; then
      :
    elif ldd "$NETCHK" 2>/dev/null | grep -q -e libasan -e libubsan; then
      echo "note: sanitizer build, whose run-time needs a thread: no thread limit"
    elif emulator_limits "the thread limits, as the emulator needs threads of its own"; then
      :
    else
      cgroups=""
      if [ -w /sys/fs/cgroup/pids ]; then
        cgroups=/sys/fs/cgroup/pids
      elif grep -qw pids /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then
        cgroups=/sys/fs/cgroup
      fi
      [ -n "$cgroups" ] || echo "note: no pids cgroup to be made here: those cases left out"
      drop54="nft add table ip t; nft add chain ip t in '{ type filter hook input priority 0; }'
        nft add rule ip t in ip daddr 127.0.0.54 udp dport 53 drop"
      made=""
      # name|resolv.conf|host
      while IFS='|' read -r name conf host; do
        printf "$conf" >"$WORK/$name-resolv.conf"
        for limit in nproc cgroup; do
          run="$AS_NOBODY prlimit --nproc=1 $NETCHK $host 6"
          if [ $limit = cgroup ]; then
            [ -n "$cgroups" ] || continue
            cg=$cgroups/netchk-test-$$-$name
            mkdir "$cg" && echo 1 >"$cg/pids.max" || { check "a pids cgroup for $name" made ""; continue; }
            made="$made $cg"
            run="sh -c 'echo \$\$ >$cg/cgroup.procs && exec $AS_NOBODY $NETCHK $host 6'"
          fi
          unshare -n -m sh -c "ip link set lo up; $OPEN_RANGE; $drop54
            mount --bind $WORK/$name-resolv.conf /etc/resolv.conf
            $(ready "sink-$name-$limit") $PEER sink 90 >/dev/null & sink=\$!; $AWAIT "sink-$name-$limit"
            $TIMED $run; kill \$sink" >"$WORK/bounded-$name-$limit" &
        done
      done <<'CASES'
plain|nameserver 127.0.0.53\n|slow.test
search|nameserver 127.0.0.53\nsearch a.test b.test\n|db
servers|nameserver 127.0.0.53\nnameserver 127.0.0.54\n|slow.test
rotate|nameserver 127.0.0.53\nnameserver 127.0.0.54\noptions rotate\n|slow.test
patient|nameserver 127.0.0.53\noptions timeout:30 attempts:2\n|slow.test
CASES
      wait
      for cg in $made; do rmdir "$cg" 2>/dev/null; done
      for f in "$WORK"/bounded-*; do
        what=${f#"$WORK"/bounded-}; what="${what%-*} resolv.conf, ${what##*-}"
        split "$(cat "$f")"
        check "no thread, $what: a lookup failure" "249|not responding timeout = 6 sec, rc = -7" "$rc|${out#Host * }"
        check_between "no thread, $what: five bounded attempts" 4.5 35.5 "$secs"
      done
    fi
  fi
fi

if part late; then
  # A name server that answers 2.5 s late: the lookup counts against the first
  # attempt, so a silent host costs five three-second time-outs in all (15 s),
  # not the lookup more (17.5 s).
  if [ -x "$PEER" ]; then
    split "$(unshare -n -m sh -c "ip link set lo up; sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
      mount --bind $WORK/silent-resolv.conf /etc/resolv.conf; mount --bind $WORK/hosts /etc/hosts
      $(ready slowdns) $PEER slowdns 2500 60 & dns=\$!; $AWAIT slowdns
      $TIMED $NETCHK late.test 3; kill \$dns")"
    check "a late name server, a silent host" "254|Host late.test not responding timeout = 3 sec, rc = -2" "$rc|$out"
    check_between "a late name server: five time-outs in all" 15 16.5 "$secs"
  fi
fi

if part basic; then
  # Literals need no lookup, scoped link-local ones included.
  literals="127.1 0x7f.0.0.1 fe80::1%lo ::ffff:127.0.0.1"
  emulator_limits "link-local addresses (qemu byte-swaps sin6_scope_id)" s390x && literals="127.1 0x7f.0.0.1 ::ffff:127.0.0.1"
  r=$(isolated "ip -6 addr add fe80::1/64 dev lo nodad; $OWN6 fe80::1 lo
    for h in $literals; do $TIMED $NETCHK \$h 1; done; $queries")
  check "literals answer" "$(for h in $literals; do printf '0|Have %s ok ' "$h"; done | sed 's/ $//')" \
    "$(echo "$r" | head -n "$(echo $literals | wc -w)" | cut -d'|' -f1,2 | tr '\n' ' ' | sed 's/ $//')"
  check "literals send no query" 0 "$(echo "$r" | tail -1)"

  split "$(netns_sh "$TIMED $NETCHK '' 1")"
  check "empty host text" "253|Host  not responding timeout = 1 sec, rc = -3" "$rc|$out"
fi

finish

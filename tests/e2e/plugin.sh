#!/bin/bash
# check_netchk on real hosts, in namespaces of its own: its states and lines
# by either socket kind, its loss beside iputils ping's, and its budget, kept
# with a line of its own however long a host or a lookup would take.
# Arguments: netchk, icmp_peer; NETCHK_PLUGIN names check_netchk.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command nft setpriv ping prlimit
target_command "${NETCHK_PLUGIN:?NETCHK_PLUGIN names check_netchk}" check_netchk
PLUGIN=$WORK/check_netchk
[ -n "$PEER" ] || skip "needs icmp_peer"
unshare -n -m true 2>/dev/null || skip "cannot create a mount namespace (unshare -m)"

if part states; then
  # state|the line up to its performance data|the plugin's arguments|setup|who runs it
  blackhole="ip route add blackhole 198.51.100.0/24"
  while IFS='|' read -r state line args setup user; do
    [ -n "$state" ] || continue
    split "$(netns_sh "${setup:-true}; $TIMED ${user:+$AS_NOBODY} $PLUGIN $args")"
    check "check_netchk $args${user:+ as $user}: state $state" "$state|$line" "$rc|${out%%: rta*}"
  done <<EOF
0|NETCHK OK - 127.0.0.1 answered|-H 127.0.0.1||
0|NETCHK OK - ::1 answered|::1||
0|NETCHK OK - localhost answered|-4 -H localhost -t 2|$OPEN_RANGE|nobody
2|NETCHK CRITICAL - ::1: no such host with an IPv4 address|-4 -H ::1||
2|NETCHK CRITICAL - 198.51.100.1 is unreachable, as this machine's routes say|-H 198.51.100.1|$blackhole|
3|NETCHK UNKNOWN - not permitted to send echo requests: grant check_netchk cap_net_raw (setcap cap_net_raw=p) or let its group use ping sockets (net.ipv4.ping_group_range)|-H 127.0.0.1||nobody
3|NETCHK UNKNOWN - unknown option -x|-x -H 127.0.0.1||
EOF
fi

if part series; then
  # What a series counts is the host's alone. A refusal of this machine's, of
  # whichever request, is UNKNOWN on either socket kind, and at once where it
  # refuses them all; no round the series never sent counts as lost; the
  # lookup may take the budget (a name server answering in 4 s, -t 10), and
  # the rounds' wait starts with them; rtmin is the least round trip.
  refuse="nft add table ip t; nft add chain ip t out '{ type filter hook output priority 0; }'"
  for who in root nobody; do
    user=""; [ $who = nobody ] && user=$AS_NOBODY
    for n in 2 5; do
      split "$(netns_sh "$OPEN_RANGE; $refuse
        nft add rule ip t out ip daddr 127.0.0.1 icmp type echo-request numgen inc mod 5 == $((n - 1)) drop
        $TIMED $user $PLUGIN -H 127.0.0.1")"
      check "$who: request $n of 5 refused here: UNKNOWN" \
        "3|NETCHK UNKNOWN - 127.0.0.1: this machine refused to send the request (a firewall rule or a prohibit route)" "$rc|$out"
    done
    split "$(netns_sh "$OPEN_RANGE; $refuse; nft add rule ip t out ip daddr 127.0.0.1 icmp type echo-request drop
      $TIMED $user $PLUGIN -H 127.0.0.1 -c 5000,80%")"
    check "$who: every request refused here: UNKNOWN" \
      "3|NETCHK UNKNOWN - 127.0.0.1: this machine refused to send the request (a firewall rule or a prohibit route)" "$rc|$out"
    check_between "$who: every request refused here: at once" 0 3 "$secs"
  done
  printf 'nameserver 127.0.0.53\noptions timeout:9 attempts:1\n' >"$WORK/slowdns.resolv.conf"
  printf 'hosts: dns\n' >"$WORK/slowdns.nsswitch.conf"
  r=$(unshare -n -m sh -c "ip link set lo up; mount --bind $WORK/slowdns.resolv.conf /etc/resolv.conf
    mount --bind $WORK/slowdns.nsswitch.conf /etc/nsswitch.conf
    $(ready slowdns) $PEER slowdns 4000 60 >/dev/null & $AWAIT slowdns || exit 1
    $TIMED $PLUGIN -H slow.test -t 10 | tr '|' ' '")
  check "a name server answering in 4 s, -t 10: every round sent and answered" "0 NETCHK OK - slow.test answered: lost 0%" \
    "$(echo "$r" | awk '{ print $1, $2, $3, $4, $5, $6 }') $(echo "$r" | sed -n 's/.*\(lost [0-9]*%\).*/\1/p')"
  # A process held up is no slow network: a 2 s stall before the first read,
  # or before or after the first send (strace's fault injection), leaves the
  # round trips of a loopback host far below it (under a tenth of it, whatever
  # else a busy machine makes them wait), on either socket kind and family:
  # they run from the kernel's stamp of each request's leaving to that of its
  # reply's arrival.
  if ! emulator_limits "strace's fault injection, which would trace the emulator"; then
    for who in root nobody; do
      user=""; [ $who = nobody ] && user=$AS_NOBODY
      for host in 127.0.0.1 ::1; do
        for stall in recvmsg:delay_enter=2000000:when=1 sendto:delay_enter=2000000:when=1 \
          sendto:delay_exit=2000000:when=1; do
          r=$(netns_sh "$OPEN_RANGE; $STRACE -f -qq -o /dev/null -e trace=${stall%%:*} -e inject=$stall \
            $user $PLUGIN -H $host -c 5000,80% -t 10")
          check "$who, $host, a 2 s stall at ${stall%%:*} (${stall#*:}): the round trips are the network's" \
            "OK, under 200 ms" \
            "$(echo "$r" | awk '{ max = $0; sub(/.*rtmax=/, "", max); print $2 ", " (max + 0 < 200 ? "under 200 ms" : $0) }')"
        done
      done
    done
  fi
  # A host on this machine's own link whose neighbour discovery goes
  # unanswered: this machine's stack reports it unreachable from its own
  # address, and the line says "this machine", not that address. A veth of the
  # test's own, its peer holding no address; each address tried once, 100 ms.
  link="ip link add v0 type veth peer name v1; ip link set v1 up; ip link set v0 up
    ip addr add 192.0.2.2/24 dev v0; ip -6 addr add fd83::2/64 dev v0 nodad
    sysctl -q -w net.ipv4.neigh.v0.mcast_solicit=1 net.ipv4.neigh.v0.retrans_time_ms=100
    sysctl -q -w net.ipv6.neigh.v0.mcast_solicit=1 net.ipv6.neigh.v0.retrans_time_ms=100"
  # qemu-arm hands a 32-bit program a ping socket's error queue without the
  # packet information and with the offender zeroed: its datagram case says
  # what the emulator lets it know, not what the kernel said.
  whos="root nobody"
  emulator_limits "the error queue's packet information and offender, which qemu-arm drops, on ping sockets" qemu-arm &&
    whos=root
  for host in 192.0.2.99 fd83::99; do
    for who in $whos; do
      user=""; [ $who = nobody ] && user=$AS_NOBODY
      split "$(netns_sh "$OPEN_RANGE; $link; $TIMED $user $PLUGIN -H $host -c 3000,80% -t 20")"
      check "$who: $host, no neighbour on this machine's link: reported by this machine" \
        "2|NETCHK CRITICAL - $host is unreachable, as this machine reported" "$rc|$out"
    done
  done
  # A name of two addresses, one of which stays silent: every request counts,
  # so the family that is down shows in the state, the loss and the line.
  printf '127.0.0.1 ds6.test\n::1 ds6.test\n127.0.0.2 ds4.test\n::1 ds4.test\n' >"$WORK/ds.hosts"
  printf 'hosts: files\n' >"$WORK/ds.nsswitch.conf"
  for c in "ds6.test|ip6 daddr ::1|::1" "ds4.test|ip daddr 127.0.0.2|127.0.0.2"; do
    IFS='|' read -r name rule silent <<<"$c"
    for who in root nobody; do
      user=""; [ $who = nobody ] && user=$AS_NOBODY
      r=$(unshare -n -m sh -c "ip link set lo up; $OPEN_RANGE
        mount --bind $WORK/ds.hosts /etc/hosts; mount --bind $WORK/ds.nsswitch.conf /etc/nsswitch.conf
        nft add table inet t; nft add chain inet t in '{ type filter hook input priority 0; }'
        nft add rule inet t in $rule meta l4proto '{ icmp, ipv6-icmp }' drop
        $user $PLUGIN -H $name")
      check "$who: $name, $silent silent: WARNING, half lost, and which" \
        "NETCHK WARNING - $name answered, lost 50% (no reply from $silent)|pl=50%" \
        "$(echo "$r" | sed -n 's/^\(NETCHK [A-Z]* - [^:]* answered\): rta [0-9.]* ms\(, lost [0-9]*% [^|]*\)|.*\(pl=[0-9]*%\).*/\1\2|\3/p')"
    done
  done
  # Each request answered twice, 30 ms and 330 ms after it, thirty requests
  # long: the second counts for nothing, neither as an answer nor as a round trip.
  silence_loopback
  target_command "$HELPERS/crafter" crafter
  for fam in 4 6; do
    host=127.0.0.2; [ $fam = 6 ] && host=::1
    r=$(netns_sh "nft -f $WORK/silent.nft; $WORK/crafter twice$fam 60 $WORK/twice$fam.ready >/dev/null & crafter=\$!
      for i in \$(seq 200); do [ -e $WORK/twice$fam.ready ] && break; sleep 0.05; done
      $PLUGIN -H $host -n 30 -w 1000,40% -c 2000,80%; kill \$crafter")
    check "IPv$fam: every reply twice: each counted once" "yes, lost 0%" \
      "$(echo "$r" | awk '{ rta = $0; sub(/.*rta=/, "", rta); max = $0; sub(/.*rtmax=/, "", max)
        print (rta + 0 >= 30 && rta + 0 < 300 && max + 0 < 300) ? "yes" : "no: " $0 }'), lost $(echo "$r" | sed -n 's/.*, lost \(-*[0-9]*%\).*/\1/p')"
  done
  r=$(netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1; $(ready delay) $PEER delay 300 60 >/dev/null & $AWAIT delay
    $PLUGIN -H 127.0.0.1 -w 1000,40% -c 2000,80%; kill \$!")
  check "a host answering in 300 ms: the least round trip is 300 ms and more" yes \
    "$(echo "$r" | awk -F'rtmin=' '{ split($2, a, "ms"); print (a[1] >= 300 && a[1] < 1000) ? "yes" : "no: " $0 }')"
fi

if part figures; then
  # Jitter, MOS, score and order from what a host really does: 127.0.0.1
  # answered by icmp_peer, the kernel's own replies off, each request held for
  # the next of the delays given. On raw sockets (root, the group range
  # closed) and datagram ones (nobody).
  range_root=true range_nobody=$OPEN_RANGE
  check "root: raw sockets" raw "$(socket_kind "$range_root" "" "$PLUGIN")"
  check "nobody: datagram sockets" datagram "$(socket_kind "$range_nobody" "$AS_NOBODY" "$PLUGIN")"
  late() {  # delays who args...: the check's timed line; $WORK/held says how long the peer held each request
    local delays=$1 who=$2 user="" range=$range_root
    shift 2
    [ "$who" = nobody ] && user=$AS_NOBODY range=$range_nobody
    netns_sh "$range; sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
      $(ready late) $PEER delay $delays 60 report >$WORK/held & $AWAIT late
      $TIMED $user $PLUGIN -H 127.0.0.1 -c 5000,80% $*; kill \$!; wait \$!"
  }
  # Held 20 ms and 120 ms by turns, each round waiting for the last: round
  # trips some 100 ms apart each time. A busy machine holds them longer, so
  # the jitter is held against the peer's own account of how long it held each
  # request (from the kernel's stamp of its arrival), and each state against
  # the figure the line gives: WARNING from the first threshold, CRITICAL from
  # the second, at or above them for the jitter, at or below for MOS and score.
  for who in root nobody; do
    split "$(late 20,120 $who -i 300ms -J 1s,2s)"
    check "$who: jitter as the peer held the requests, within 15 ms" yes \
      "$(awk -v line="$out" '{ h[NR] = $2 } END { for (i = 2; i <= 5; i++) d += (h[i] > h[i-1] ? h[i] - h[i-1] : h[i-1] - h[i])
        j = line; sub(/.*, jitter /, "", j); j += 0; e = d / 4
        print (NR >= 5 && j - e < 15 && e - j < 15) ? "yes" : "no: " e " ms held apart, " line }' "$WORK/held")"
    while IFS='|' read -r option name warning critical; do
      [ -n "$option" ] || continue
      split "$(late 20,120 $who -i 300ms $option $warning,$critical)"
      value=$(echo "$out" | sed -n "s/.*, $name \([0-9.]*\).*/\1/p")
      check "$who: $option $warning,$critical, a $name of ${value:-none}: its state" \
        "$(awk -v v="${value:--1}" -v w="$warning" -v c="$critical" -v lower="$([ "$name" = jitter ] && echo 0 || echo 1)" 'BEGIN {
          if (v < 0) { print "no figure"; exit }
          print lower ? (v <= c ? 2 : v <= w ? 1 : 0) : (v >= c ? 2 : v >= w ? 1 : 0) }')" "$rc"
    done <<FIGURES
-J|jitter|80|120
-J|jitter|120|200
-J|jitter|40|80
-M|MOS|4.2|3.5
-M|MOS|3.5|3
-M|MOS|4.4|4.2
-S|score|85|70
-S|score|70|60
FIGURES
    # A reply that comes after the reply to a later request: the first
    # request's answer a second late, the second's, 80 ms after it, 10 ms late.
    split "$(late 1000,10 $who -n 2 -i 80ms -O)"
    check "$who: -O, the first request answered after the second: CRITICAL" \
      "2|NETCHK CRITICAL - 127.0.0.1 answered, lost 0%, 1 reply out of order" "$rc|$(echo "${out%%|*}" | sed 's/: rta [0-9.]* ms//')"
    split "$(late 1000,10 $who -n 2 -i 80ms -w 3000,40%)"
    check "$who: without -O, the same: OK" "0|NETCHK OK - 127.0.0.1 answered" "$rc|${out%%: rta*}"
    split "$(late 10,1000 $who -n 2 -i 80ms -O)"
    check "$who: -O, answers in order: OK" "0|lost 0%" "$rc|$(echo "${out%%|*}" | sed 's/.*, lost/lost/')"
  done
fi

if part hosts; then
  # Several hosts in one check, as check_icmp's configurations give them (-H
  # after -H, an array after one -H, bare arguments, -m), beside check_icmp in
  # the same namespace: the same state, and the same labels for every host that
  # answered, in the same order. 192.0.2.98 and .99 are silent: neighbours of
  # the test's own veth that hold no address. (check_icmp takes hosts of one
  # family a check: mixed, it fails; check_netchk takes both, below.)
  CHECK_ICMP=/usr/lib/nagios/plugins/check_icmp
  [ -x $CHECK_ICMP ] || skip "needs check_icmp (monitoring-plugins-basic), which check_netchk is held against"
  silent="ip link add v0 type veth peer name v1; ip link set v1 up; ip link set v0 up
    ip addr add 192.0.2.2/24 dev v0
    ip neigh add 192.0.2.98 lladdr 02:00:00:00:00:98 dev v0 nud permanent
    ip neigh add 192.0.2.99 lladdr 02:00:00:00:00:99 dev v0 nud permanent"
  # The labels of the hosts that answered (lost less than all), from a line's
  # performance data: check_icmp writes times it never measured for the others.
  answered_labels() { sed 's/.*|//' | tr ' ' '\n' | grep -v '^$' |
    awk '{ label = $0; sub(/=.*/, "", label); host = label; sub(/(rta|pl|rtmax|rtmin)$/, "", host)
        if (label ~ /pl$/ && $0 !~ /=100%/) live[host] = 1; l[NR] = label; h[NR] = host }
      END { for (i = 1; i <= NR; i++) if (h[i] in live) printf "%s ", l[i]; print "" }'; }
  while IFS='|' read -r state args; do
    [ -n "$state" ] || continue
    for who in root nobody; do
      user=""; [ $who = nobody ] && user=$AS_NOBODY
      r=$(netns_sh "$OPEN_RANGE; $silent; $TIMED $user $PLUGIN $args -t 5; $TIMED $CHECK_ICMP $args -t 5")
      ours=$(echo "$r" | sed -n 1p) theirs=$(echo "$r" | sed -n 2p)
      check "$who: check_netchk $args: state $state, as check_icmp" "$state $state" "${ours%%|*} ${theirs%%|*}"
      ours=${ours#*|} theirs=${theirs#*|}  # the lines, less the status and the seconds
      check "$who: check_netchk $args: check_icmp's labels" "$(echo "${theirs%|*}" | answered_labels)" \
        "$(echo "${ours%|*}" | answered_labels)"
    done
  done <<HOSTS
0|-H 127.0.0.1 -H 127.0.0.2
0|-H 127.0.0.1 127.0.0.2 127.0.0.3
0|127.0.0.1 127.0.0.3
2|-H 127.0.0.1 -H 192.0.2.99
0|-H 127.0.0.1 -H 192.0.2.99 -m 1
2|-H 127.0.0.1 -H 192.0.2.99 -m 2
2|-H 192.0.2.98 -H 192.0.2.99 -m 1
0|-H 127.0.0.1 -H 127.0.0.2 -H 192.0.2.98 -H 192.0.2.99 -m 2
HOSTS
  # Every host has its part of the line, in the order given, and a silent one
  # its loss alone: no round trip was measured.
  r=$(netns_sh "$silent; $PLUGIN -H 127.0.0.1 -H 192.0.2.99 -H ::1 -n 2 -t 5")
  check "three hosts: a part each, in order" \
    "NETCHK CRITICAL - 127.0.0.1 answered: :: 192.0.2.99 did not answer: 2 requests, no reply :: ::1 answered:" \
    "$(echo "${r%%|*}" | sed 's/ rta [0-9.]* ms, lost 0%//g')"
  check "three hosts: the silent one's loss alone" "192.0.2.99pl=100%;40;80;0;100" \
    "$(echo "${r#*|}" | tr ' ' '\n' | grep '^192\.0\.2\.99')"
  # Called as check_host, a host check beside check_icmp's: the same state and
  # labels, and the first answer of any host ends it. Of requests to 127.0.0.7
  # the first is dropped on the way in: the second, a second later, answers,
  # and no third goes.
  target_command "$NETCHK_PLUGIN" check_host
  while IFS='|' read -r state args; do
    [ -n "$state" ] || continue
    r=$(netns_sh "$silent; $TIMED $WORK/check_host $args -t 3; $TIMED ${CHECK_ICMP%/*}/check_host $args -t 3")
    ours=$(echo "$r" | sed -n 1p) theirs=$(echo "$r" | sed -n 2p)
    check "check_host $args: state $state, as check_icmp's" "$state $state" "${ours%%|*} ${theirs%%|*}"
    ours=${ours#*|} theirs=${theirs#*|}
    check "check_host $args: check_icmp's labels" "$(echo "${theirs%|*}" | sed 's/.*|//; s/=[^ ]*//g')" \
      "$(echo "${ours%|*}" | sed 's/.*|//; s/=[^ ]*//g')"
  done <<HOSTCHECKS
0|-H 127.0.0.1
0|-H 192.0.2.99 -H 127.0.0.1
HOSTCHECKS
  r=$(netns_sh "nft add table ip t; nft add chain ip t in '{ type filter hook input priority 0; }'
    nft add rule ip t in ip daddr 127.0.0.7 icmp type echo-request counter numgen inc mod 5 == 0 drop
    $WORK/check_host -H 127.0.0.7; nft list ruleset | sed -n 's/.*packets \([0-9]*\).*/\1/p'")
  check "check_host: the first answer ends it" "NETCHK OK - 127.0.0.7 answered: at request 2 of 5|2" \
    "$(echo "$r" | sed -n '1s/ rta [0-9.]* ms,//; 1s/|.*//p')|$(echo "$r" | sed -n 2p)"
  split "$(netns_sh "$silent; $TIMED $WORK/check_host -H 192.0.2.99 -t 3")"
  check "check_host: a silent host" "2|NETCHK CRITICAL - 192.0.2.99 did not answer" "$rc|${out%%:*}"
  # All at once: silent hosts wait out one wait together, not one each.
  split "$(netns_sh "$silent; $TIMED $PLUGIN -H 192.0.2.98 -H 192.0.2.99 -H 127.0.0.1 -c 1000,80% -t 20")"
  check_between "two silent hosts, a wait of 6.4 s: waited once" 6 12 "${secs##*|}"
fi

if part options; then
  # check_icmp's options act, not only parse, on either socket kind: a rule
  # that drops, on the way in, the requests of the TTL, the length or the
  # source asked for makes the check fail, while the same check without the
  # option answers. -s names an interface too: bound to a veth, requests to
  # loopback leave by it and go unanswered; a source this machine lacks is its fault.
  rules="ip addr add 127.0.0.5/8 dev lo; ip -6 addr add fd83::5/128 dev lo nodad
    nft add table inet t; nft add chain inet t in '{ type filter hook input priority 0; }'
    nft add rule inet t in ip ttl 7 icmp type echo-request drop
    nft add rule inet t in ip6 hoplimit 7 icmpv6 type echo-request drop
    nft add rule inet t in ip length 128 icmp type echo-request drop
    nft add rule inet t in ip6 length 108 icmpv6 type echo-request drop
    nft add rule inet t in ip saddr 127.0.0.5 icmp type echo-request drop
    nft add rule inet t in ip6 saddr fd83::5 icmpv6 type echo-request drop
    ip link add v0 type veth peer name v1; ip link set v1 up; ip link set v0 up"
  while IFS='|' read -r state line args; do
    [ -n "$state" ] || continue
    for who in root nobody; do
      user=""; [ $who = nobody ] && user=$AS_NOBODY
      split "$(netns_sh "$OPEN_RANGE; $rules; $TIMED $user $PLUGIN $args -t 3")"
      out=${out%%: rta*}
      check "$who: check_netchk $args: $line" "$state|$line" "$rc|${out%%|*}"
    done
  done <<OPTIONS
0|NETCHK OK - 127.0.0.1 answered|-H 127.0.0.1 -l 8 -b 99 -s 127.0.0.1
2|NETCHK CRITICAL - 127.0.0.1 did not answer: 5 requests, no reply|-H 127.0.0.1 -l 7
2|NETCHK CRITICAL - 127.0.0.1 did not answer: 5 requests, no reply|-H 127.0.0.1 -b 100
2|NETCHK CRITICAL - 127.0.0.1 did not answer: 5 requests, no reply|-H 127.0.0.1 -s 127.0.0.5
0|NETCHK OK - ::1 answered|-H ::1 -l 8 -b 99 -s ::1
2|NETCHK CRITICAL - ::1 did not answer: 5 requests, no reply|-H ::1 -l 7
2|NETCHK CRITICAL - ::1 did not answer: 5 requests, no reply|-H ::1 -b 100
2|NETCHK CRITICAL - ::1 did not answer: 5 requests, no reply|-H ::1 -s fd83::5
0|NETCHK OK - 127.0.0.1 answered|-H 127.0.0.1 -s lo
2|NETCHK CRITICAL - 127.0.0.1 did not answer: 5 requests, no reply|-H 127.0.0.1 -s v0
3|NETCHK UNKNOWN - -s 192.0.2.7: no such address or interface on this machine|-H 127.0.0.1 -s 192.0.2.7
3|NETCHK UNKNOWN - -s eth9: no such address or interface on this machine|-H 127.0.0.1 -s eth9
2|NETCHK CRITICAL - ::1: no such host with an IPv4 address|-H ::1 -s 127.0.0.1
OPTIONS
  # The intervals, in requests counted on the way out to a silent host by the
  # time a check of one second ends: all five 80 ms apart, one 3 s apart; with
  # -I, one host each round before the budget leaves no time for the next,
  # which is said, not counted as lost.
  silent="ip link add v0 type veth peer name v1; ip link set v1 up; ip link set v0 up
    ip addr add 192.0.2.2/24 dev v0
    ip neigh add 192.0.2.98 lladdr 02:00:00:00:00:98 dev v0 nud permanent
    ip neigh add 192.0.2.99 lladdr 02:00:00:00:00:99 dev v0 nud permanent
    nft add table ip t; nft add chain ip t out '{ type filter hook output priority 0; }'
    nft add rule ip t out ip daddr 192.0.2.96/30 icmp type echo-request counter"
  while IFS='|' read -r count args; do
    [ -n "$count" ] || continue
    r=$(netns_sh "$silent; $PLUGIN $args -t 1 >/dev/null; nft list ruleset | sed -n 's/.*packets \([0-9]*\).*/\1/p'")
    check "check_netchk $args -t 1: requests sent" "$count" "$r"
  done <<INTERVALS
5|-H 192.0.2.99
1|-H 192.0.2.99 -i 3s
1|-H 192.0.2.99 -i 3000ms
5|-H 192.0.2.98 -H 192.0.2.99 -I 3s
INTERVALS
  r=$(netns_sh "$silent; $PLUGIN -H 192.0.2.98 -H 192.0.2.99 -I 3s -t 1")
  check "-I past the budget: the host never asked is said" \
    "NETCHK CRITICAL - 192.0.2.98 did not answer: 5 requests, no reply :: 192.0.2.99: not asked before the wait ended (-I spaces the hosts too far apart for -t)" \
    "${r%%|*}"
fi

if part loss; then
  # Loss beside iputils ping's, in the same namespace and the same rule: of
  # every five requests to 127.0.0.7 on the way in, the ones the set names are
  # dropped; each tool sends five, so each meets the whole pattern. As root (a
  # raw socket) and as nobody (a ping socket).
  for who in root nobody; do
    user=""; [ $who = nobody ] && user=$AS_NOBODY
    for dropped in "" "0" "0, 2" "1, 2, 3" "0, 1, 2, 3, 4"; do
      r=$(netns_sh "$OPEN_RANGE; nft add table ip t; nft add chain ip t in '{ type filter hook input priority 0; }'
        ${dropped:+nft add rule ip t in ip daddr 127.0.0.7 icmp type echo-request numgen inc mod 5 '{ $dropped }' drop}
        $user ping -n -q -c 5 -i 0.1 -W 1 127.0.0.7 | sed -n 's/.* \([0-9]*\)% packet loss.*/\1/p'
        $user $PLUGIN -H 127.0.0.7 -c 300,100% | sed -n 's/.*[| ]pl=\([0-9]*\)%.*/\1/p'")
      check "$who: loss with { $dropped } dropped: check_netchk as ping" "$(echo "$r" | sed -n 1p)%" "$(echo "$r" | sed -n 2p)%"
    done
  done
fi

if part budget; then
  # The budget holds for a host that stays silent however long the critical
  # round trip lets it wait: its own line, within the budget.
  split "$(netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1; $TIMED $PLUGIN -H 127.0.0.1 -c 5000,80% -t 2")"
  check "a silent host, -t 2: its own line" "2|NETCHK CRITICAL - 127.0.0.1 did not answer: 5 requests, no reply" "$rc|$out"
  check_between "a silent host, -t 2: within the budget" 1.8 3 "${secs##*|}"
  # SIGALRM sent by a process (any of the user the check runs as may send it)
  # ends nothing: the check waits out its own time and says what the host did.
  split "$(netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
    $OPEN_RANGE; $TIMED $AS_NOBODY $PLUGIN -H 127.0.0.1 -c 5000,80% -t 2 & sleep 0.5; $AS_NOBODY pkill -ALRM -x check_netchk; wait")"
  check "a silent host, SIGALRM sent by a process: its own line" \
    "2|NETCHK CRITICAL - 127.0.0.1 did not answer: 5 requests, no reply" "$rc|$out"
  if ! emulator_limits "strace's fault injection, which would trace the emulator"; then
    # A signal as the line is written, or a write it interrupts: one line, whole.
    for inject in signal=SIGALRM error=EINTR:when=1; do
      split "$(netns_sh "$TIMED $STRACE -qq -o /dev/null -e trace=write -e inject=write:$inject $PLUGIN -H 127.0.0.1")"
      check "${inject%%:*} at the line's write: one line" "0|NETCHK OK - 127.0.0.1 answered" "$rc|${out%%: rta*}"
    done
    # Held up past a round's interval after its send (200 ms, as a busy server
    # may), the series waits out what is left, not for ever: a silent host is
    # CRITICAL with every round sent, well before the budget.
    split "$(netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
      $TIMED $STRACE -qq -o /dev/null -e trace=sendto -e inject=sendto:delay_exit=200000 $PLUGIN -H 127.0.0.1 -t 8")"
    check "held up 200 ms after each send: a silent host's own line" \
      "2|NETCHK CRITICAL - 127.0.0.1 did not answer: 5 requests, no reply" "$rc|$out"
  fi
  # A lookup on the main thread (no thread may start: a process limit of 0)
  # keeps glibc's waits, one a search domain, past the budget: the budget's own
  # line comes at the budget. (An emulator needs threads of its own.)
  if glibc_resolver "a lookup past the budget" && ! emulator_limits "a lookup past the budget"; then
    printf 'nameserver 127.0.0.53\nsearch a.test b.test c.test d.test\noptions timeout:1 attempts:1\n' >"$WORK/slow.resolv.conf"
    printf 'hosts: dns\n' >"$WORK/dns.nsswitch.conf"
    split "$(unshare -n -m sh -c "ip link set lo up; $OPEN_RANGE
      mount --bind $WORK/slow.resolv.conf /etc/resolv.conf; mount --bind $WORK/dns.nsswitch.conf /etc/nsswitch.conf
      $(ready sink) $PEER sink 30 >/dev/null & $AWAIT sink || exit 1
      $TIMED $AS_NOBODY prlimit --nproc=0 $PLUGIN -H db -t 2")"
    check "a lookup past the budget: the budget's line" "3|NETCHK UNKNOWN - db: no result within the check's 2 s (-t)" "$rc|$out"
    check_between "a lookup past the budget: at the budget" 1.9 3 "$secs"
    # Its sockets are closed before that line is written: an exiting process
    # drops its memory, and the guard with it, before its descriptors.
    unshare -n -m sh -c "ip link set lo up; $OPEN_RANGE
      mount --bind $WORK/slow.resolv.conf /etc/resolv.conf; mount --bind $WORK/dns.nsswitch.conf /etc/nsswitch.conf
      $(ready sink2) $PEER sink 30 >/dev/null & $AWAIT sink2 || exit 1
      $STRACE -qq -f -o $WORK/budget.trace -e trace=socket,close,write $AS_NOBODY prlimit --nproc=0 $PLUGIN -H db -t 2" >/dev/null
    check "a lookup past the budget: its ICMP sockets closed before the line" "2 of 2" \
      "$(icmp_closed_before "$WORK/budget.trace" 'write\\(1, "NETCHK UNKNOWN')"
  fi
fi

finish

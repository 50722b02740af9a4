#!/bin/bash
# ICMP answers that no kernel makes itself, beside ping's reading of the same
# ones: netchk must give the status of each row on raw sockets (root, the
# group range closed) and on datagram sockets (nobody), and say that the host
# answered where ping does (=), but for the rows where ping takes what does
# not prove itself ours (!), which netchk must not.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command nft setpriv
[ -x "$PEER" ] || skip "needs the icmp_peer helper"
[ -x "$HELPERS/crafter" ] || skip "needs the crafter helper"
PING=$(command -v ping) || skip "needs ping (iputils-ping)"
target_command "$HELPERS/crafter" crafter
CRAFTER=$WORK/crafter
silence_loopback

range_root=true range_nobody=$OPEN_RANGE
check "root: raw sockets" raw "$(socket_kind "$range_root" "")"
check "nobody: datagram sockets" datagram "$(socket_kind "$range_nobody" "$AS_NOBODY")"

# Each attempt waits T seconds: an answer that ends the attempt comes at once,
# far inside the first; one that does not leaves all five to wait out.
T=2
# situation    status ping  what it is
rows="paramprob4    -4  =  the target refuses the request: parameter problem
paramprob6    -4  =  the same, ICMPv6
hopbyhop6     -4  =  unreachable, the quote behind a hop-by-hop header
destopts6     -4  =  unreachable, the quote behind destination options
routing6      -4  =  unreachable, the quote behind a routing header
fragment6     -4  =  unreachable, the quote behind a fragment header
chain7_6      -4  =  unreachable, the quote behind seven extension headers
chain12_6     -4  =  the same, behind twelve: the most the kernel reads
chain13_6     -2  =  the same, behind thirteen: not read, on either kind
reassembly4   -2  =  time exceeded in reassembly: from a host that is up
reassembly6   -2  =  the same, ICMPv6
code16_4      -2  =  unreachable with an undefined code
truncated4     0  =  our reply, cut to 40 of 56 bytes
truncated6     0  =  the same, ICMPv6
mangled4      -2  !  a reply cut short whose bytes are not ours
mangled6      -2  !  the same, ICMPv6
corrupted4    -2  !  our reply, whole, one payload byte changed
corrupted6    -2  !  the same, ICMPv6
idflood4      -2  =  errors that quote only our identifier, read from /proc
idflood6      -2  =  the same, ICMPv6"

# Raw sockets have no identifier in /proc/net/icmp for a forger to read.
datagram_only() {  # situation user
  case $1 in idflood*) [ "$2" = root ] ;; *) false ;; esac
}

# One namespace a row and user: the crafter answers (or floods), then netchk
# and ping ask the same silent address.
while read -r situation status agree what; do
  host=127.0.0.2; case $situation in *6) host=::1 ;; esac
  for who in root nobody; do
    datagram_only "$situation" $who && continue
    user=""; range=$range_root
    [ $who = nobody ] && user=$AS_NOBODY range=$range_nobody
    base=$WORK/$situation-$who
    netns_sh "$range; nft -f $WORK/silent.nft
      $CRAFTER $situation 120 $base.ready >$base.count & crafter=\$!
      for i in \$(seq 200); do [ -e $base.ready ] && break; sleep 0.05; done
      $TIMED $user $NETCHK $host $T >$base.netchk
      $user $PING -c1 -W$T $host >$base.ping 2>&1; echo \"\$?\" >$base.ping-status
      kill \$crafter; wait" &
  done
done <<<"$rows"
wait

while read -r situation status agree what; do
  host=127.0.0.2; case $situation in *6) host=::1 ;; esac
  for who in root nobody; do
    datagram_only "$situation" $who && continue
    base=$WORK/$situation-$who
    name="$who, $situation ($what)"
    check "$name: the crafter sent" yes "$([ "$(cat "$base.count")" -ge 1 ] 2>/dev/null && echo yes)"
    split "$(cat "$base.netchk")"
    if [ "$status" = 0 ]; then
      check "$name" "0|Have $host ok" "$rc|$out"
    else
      check "$name" "$((status & 255))|Host $host not responding timeout = $T sec, rc = $status" "$rc|$out"
    fi
    case $status in
      -2) check_between "$name: every attempt waited" $((5 * T)) $((5 * T + 10)) "$secs" ;;
      *) check_between "$name: within the first attempt" 0 "$T" "$secs" ;;
    esac
    ping_answered=no; [ "$(cat "$base.ping-status")" = 0 ] && ping_answered=yes
    netchk_answered=no; [ "$rc" = 0 ] && netchk_answered=yes
    said=$(grep -m1 -E 'bytes from|From' "$base.ping" | tr -s ' ')
    echo "row: $who $situation: netchk rc $rc in $secs s; ping: ${said:-no answer} (status $(cat "$base.ping-status"))"
    [ "$agree" = = ] && check "$name: answered as ping says" "$ping_answered" "$netchk_answered"
  done
done <<<"$rows"

finish

#!/bin/bash
# Many runs at once, on datagram sockets: each must get an echo identifier of
# its own, or the kernel hands one run's replies to another.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command setpriv
[ -x "$PEER" ] || skip "needs the icmp_peer helper"
not_under_emulator "800 emulators at once are more than the machine holds"

# 400 checks of a host that answers a second late, then 400 of a silent one
# while they wait, three times over. Each check whose reply reached it sent
# one request: counted by the firewall, not timed, so that a machine however
# busy fails it only where a reply went astray. A live check's attempts are
# ten seconds long, so that it would send a second only after a long silence.
r=$(netns_sh "$OPEN_RANGE; sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
  nft add table ip t; nft add chain ip t out '{ type filter hook output priority 0; }'
  nft add rule ip t out ip daddr 127.0.0.1 icmp type echo-request counter
  $(ready delay) $PEER delay 1000 900 & peer=\$!; $AWAIT delay
  for batch in 1 2 3; do
    pids='' silent=''
    for i in \$(seq 400); do
      $AS_NOBODY $NETCHK 127.0.0.1 10 >/dev/null & pids=\"\$pids \$!\"
    done
    for i in \$(seq 400); do $AS_NOBODY $NETCHK 127.0.0.2 1 >/dev/null & silent=\"\$silent \$!\"; done
    for p in \$pids; do wait \$p; echo \$?; done
    wait \$silent
  done
  nft list chain ip t out | sed -n 's/.*counter packets \\([0-9]*\\).*/requests \\1/p'
  kill \$peer")
check "every live check answers" "1200 answered" "$(echo "$r" | grep -c '^0$') answered"
check "every live check answers its first request" "requests 1200" "$(echo "$r" | grep '^requests')"

finish

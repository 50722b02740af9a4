#!/bin/bash
# Names are looked up exactly as the C library's getaddrinfo looks them up,
# whatever nsswitch.conf says, with nscd's cache, and with no nsswitch.conf at
# all: netchk's answer beside the library's own, in the same namespace.
. "$(dirname "$0")/lib.sh"
need_root_netns
need_command nft
need_dnsmasq
[ -x "$PEER" ] || skip "needs the icmp_peer helper"
unshare -n -m true 2>/dev/null || skip "cannot create a mount namespace (unshare -m)"

# dnsonly.test is known to DNS alone, filesonly.test to the hosts file alone;
# both.test is the live 127.0.0.1 in DNS and 127.0.0.3, which refuses, in the file.
dnsmasq_conf <<EOF_CONF
local-ttl=300
host-record=dnsonly.test,127.0.0.1
host-record=both.test,127.0.0.1
EOF_CONF
printf 'nameserver 127.0.0.53\noptions timeout:1 attempts:1\n' >"$WORK/resolv.conf"
printf '127.0.0.1 localhost\n127.0.0.1 filesonly.test\n127.0.0.3 both.test\n' >"$WORK/hosts"
: >"$WORK/nsswitch.conf"
names="filesonly.test dnsonly.test both.test"

# Runs a script in a namespace with the server up and our files in /etc. The
# server starts first: a broken nsswitch.conf would keep it from finding its user.
with_dns() {
  unshare -n -m sh -c "ip link set lo up
    nft add table ip t; nft add chain ip t in '{ type filter hook input priority 0; }'
    nft add rule ip t in ip daddr 127.0.0.3 icmp type echo-request reject
    $DNSMASQ -C $WORK/dnsmasq.conf --pid-file=$WORK/dnsmasq.pid || exit 1
    mount --bind $WORK/resolv.conf /etc/resolv.conf; mount --bind $WORK/hosts /etc/hosts
    mount --bind $WORK/nsswitch.conf /etc/nsswitch.conf
    $1; kill \$(cat $WORK/dnsmasq.pid 2>/dev/null) 2>/dev/null"
}

# The status netchk must give for what getaddrinfo gave: the live address
# answers, the refusing one is unreachable, and errors keep their meaning.
expected_status() {
  case "$1" in
    *127.0.0.1*) echo 0 ;;
    127.0.0.3) echo 252 ;;
    EAI_NONAME | EAI_NODATA) echo 253 ;;
    EAI_AGAIN | EAI_FAIL) echo 249 ;;
    *) echo 250 ;;
  esac
}

# Each name, looked up by the library and by netchk run as root (which looks
# names up as nobody, once its sockets are open) and as nobody (by a ping
# socket, named by number: a broken nsswitch.conf hides the name of the user
# too): "name lookup root nobody" lines.
compare="$OPEN_RANGE; for n in $names; do echo \$n \$($PEER lookup \$n | tr ' ' ,) \\
  \$($NETCHK \$n 1 >/dev/null; echo \$?) \$(setpriv --reuid=65534 --regid=65534 --clear-groups $NETCHK \$n 1 >/dev/null; echo \$?); done"
check_table() {  # label, then the output of $compare
  while read -r name lookup root nobody; do
    check "$1: $name (the library gives ${lookup//,/ })" "$(expected_status "${lookup//,/ }")" "$root"
    check "$1, as nobody: $name (the library gives ${lookup//,/ })" "$(expected_status "${lookup//,/ }")" "$nobody"
  done <<<"$2"
}

# Readings where a private parser of the file went wrong: a last line without
# a newline is ignored, '#' starts no comment inside a line, the database name
# is matched exactly, the colon may be left out, and one bad line spoils the file.
while IFS= read -r conf; do
  printf "$conf" >"$WORK/nsswitch.conf"
  check_table "nsswitch.conf '$conf'" "$(with_dns "$compare")"
done <<'CASES'
hosts: files dns\n
hosts: dns files\n
hosts:\tfiles\tdns\n
hosts: files [SUCCESS=continue] dns\n
hosts: dns
hosts: files # dns\n
hosts: dns\nHOSTS: files\n
hosts dns files\n
hosts: files [NOTFOUND=returnx] dns\n
passwd: files [\nhosts: files dns\n
CASES

# A lookup that could not read this machine's own files, or get memory for
# them, has learnt nothing of the name, whatever the library ends with: -6,
# not kept, so that each attempt asks again. Each failure is made by strace's
# fault injection, with the name server up or none to be reached (resolv.conf
# naming one that refuses). A send to the name server that this machine
# refuses (ENOBUFS) is the one the library gives no sign of: it says "try
# again" with errno EAGAIN, as for a server that refused or was silent, and
# netchk says -7 as for those.
if glibc_resolver "the library's own failures" && ! emulator_limits "strace of the target"; then
  printf 'nameserver 127.0.0.53\noptions timeout:1 attempts:1\n' >"$WORK/resolv.conf"
  printf 'nameserver 127.0.0.54\noptions timeout:1 attempts:1\n' >"$WORK/none-resolv.conf"
  printf 'hosts: files dns\n' >"$WORK/nsswitch.conf"
  # name|server|what fails|status|strace's arguments
  while IFS='|' read -r name server what status inject; do
    resolv=$WORK/resolv.conf; [ "$server" = none ] && resolv=$WORK/none-resolv.conf
    split "$(with_dns "mount --bind $resolv /etc/resolv.conf
      $TIMED $STRACE -f -qq -o $WORK/calls $inject $NETCHK $name 1")"
    check "$what, name server $server: $status" \
      "$((256 + status))|Host $name not responding timeout = 1 sec, rc = $status" "$rc|$out"
    check "$what, name server $server: asked again each attempt" yes \
      "$([ "$(grep -c 'INJECTED' "$WORK/calls")" -ge 5 ] && echo yes)"
  done <<'CASES'
filesonly.test|up|the hosts file fails to open (EACCES)|-6|-P /etc/hosts -e trace=openat -e inject=openat:error=EACCES
filesonly.test|up|the hosts file fails to open (EIO)|-6|-P /etc/hosts -e trace=openat -e inject=openat:error=EIO
filesonly.test|none|the hosts file fails to open (EACCES)|-6|-P /etc/hosts -e trace=openat -e inject=openat:error=EACCES
filesonly.test|none|the hosts file fails to open (ENOMEM)|-6|-P /etc/hosts -e trace=openat -e inject=openat:error=ENOMEM
filesonly.test|up|the hosts file fails to be read (EIO)|-6|-P /etc/hosts -e trace=read -e inject=read:error=EIO
filesonly.test|none|the hosts file fails to be read (EIO)|-6|-P /etc/hosts -e trace=read -e inject=read:error=EIO
filesonly.test|up|nsswitch.conf fails to open (ENOMEM)|-6|-P /etc/nsswitch.conf -e trace=openat -e inject=openat:error=ENOMEM
filesonly.test|none|nsswitch.conf fails to be read (EIO)|-6|-P /etc/nsswitch.conf -e trace=read -e inject=read:error=EIO
dnsonly.test|up|every query's send fails (ENOBUFS)|-7|-e trace=sendmmsg,sendto -e inject=sendmmsg:error=ENOBUFS
dnsonly.test|up|the resolver's socket fails to connect (ENOBUFS)|-7|-e trace=connect -e inject=connect:error=ENOBUFS
CASES
fi

# No nsswitch.conf at all (a whiteout hides it): the library's default order,
# which reads the hosts file first.
mkdir -p "$WORK/upper" "$WORK/overlay-work"
mknod "$WORK/upper/nsswitch.conf" c 0 0
no_conf="mount -t overlay overlay -o lowerdir=/etc,upperdir=$WORK/upper,workdir=$WORK/overlay-work /etc
  mount --bind $WORK/resolv.conf /etc/resolv.conf; mount --bind $WORK/hosts /etc/hosts"
r=$(unshare -n -m sh -c "ip link set lo up; $no_conf; [ ! -e /etc/nsswitch.conf ] && echo hidden
  nft add table ip t; nft add chain ip t in '{ type filter hook input priority 0; }'
  nft add rule ip t in ip daddr 127.0.0.3 icmp type echo-request reject
  $DNSMASQ -C $WORK/dnsmasq.conf --pid-file=$WORK/dnsmasq.pid || exit 1
  $compare; kill \$(cat $WORK/dnsmasq.pid)")
check "no nsswitch.conf: it is hidden" hidden "$(echo "$r" | head -1)"
check "no nsswitch.conf: the hosts file comes first" "both.test 127.0.0.3" \
  "$(echo "$r" | awk '$1 == "both.test" { print $1, $2 }')"
check_table "no nsswitch.conf" "$(echo "$r" | tail -n +2)"

# nscd, in the namespace's own runtime folder, keeps answering for a name it
# has cached once the name server is gone, for the library and for netchk.
if ! glibc_resolver "nscd"; then
  :
elif emulator_limits "nscd, which speaks this machine's own structures, not the target's"; then
  :
elif [ -x /usr/sbin/nscd ]; then
  printf 'hosts: files dns\n' >"$WORK/nsswitch.conf"
  r=$(with_dns "mkdir -p /run/nscd /var/cache/nscd
    mount -t tmpfs nscd /run/nscd; mount -t tmpfs nscd /var/cache/nscd; /usr/sbin/nscd
    for i in \$(seq 50); do [ -S /run/nscd/socket ] && break; sleep 0.1; done
    $PEER lookup dnsonly.test >/dev/null; kill \$(cat $WORK/dnsmasq.pid); rm -f $WORK/dnsmasq.pid; sleep 0.2
    $PEER lookup dnsonly.test; $TIMED $NETCHK dnsonly.test 1; /usr/sbin/nscd -K")
  check "nscd: the library answers from the cache" 127.0.0.1 "$(echo "$r" | sed -n 1p)"
  split "$(echo "$r" | sed -n 2p)"
  check "nscd: netchk answers from the cache" "0|Have dnsonly.test ok" "$rc|$out"
elif [ "${CI:-}" = true ]; then
  check "nscd is installed (scripts/install-deps)" yes no
fi

finish

#!/bin/bash
# The static build in a root that holds nothing but the binary and /etc/hosts,
# as a container image built FROM scratch: addresses, names from the hosts
# file and from DNS, and names that do not resolve.
# Arguments: netchk, the build folder, the source folder.
. "$(dirname "$0")/lib.sh"
SOURCE=${3:?source folder}
need_root_netns
need_command chroot nft
need_dnsmasq

copy_source "$SOURCE" "$WORK/src"
(cd "$WORK/src" && cmake --preset static && cmake --build --preset static -j "$(nproc)") >"$WORK/build.log" 2>&1 ||
  { tail -20 "$WORK/build.log"; exit 1; }
static=$WORK/src/build/static/netchk
check "statically linked" yes "$(file "$static" 2>/dev/null | grep -q 'statically linked' && echo yes ||
  { readelf -d "$static" 2>/dev/null | grep -q NEEDED || echo yes; })"
# The preset builds the plugin too, as statically.
plugin_static=$WORK/src/build/static/check_netchk
check "check_netchk statically linked" yes "$([ -x "$plugin_static" ] && ! readelf -d "$plugin_static" 2>/dev/null | grep -q NEEDED && echo yes)"

root=$WORK/root
mkdir -p "$root/etc"
cp "$static" "$root/netchk"
printf '127.0.0.1 box.test\n::1 six.test\n127.0.0.3 both.test\n' >"$root/etc/hosts"
in_root() { netns_sh "$1"; }

# No nsswitch.conf and no name server: the C library's default order reads the
# hosts file, then finds no server to ask.
r=$(in_root "for h in 127.0.0.1 ::1 box.test six.test gone.test; do $TIMED chroot $root /netchk \$h 1; done")
i=0
for expected in "0|Have 127.0.0.1 ok" "0|Have ::1 ok" "0|Have box.test ok" "0|Have six.test ok" \
                "249|Host gone.test not responding timeout = 1 sec, rc = -7"; do
  i=$((i + 1))
  split "$(echo "$r" | sed -n ${i}p)"
  check "no name server: ${expected#*|}" "$expected" "$rc|$out"
done

# A name server on 127.0.0.1, where the C library looks without resolv.conf.
cat >"$WORK/dnsmasq.conf" <<EOF_CONF
port=53
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
user=root
local=/test/
host-record=dns.test,127.0.0.1
host-record=both.test,127.0.0.1
EOF_CONF
# both.test is the live 127.0.0.1 in DNS and 127.0.0.3, which refuses, in the
# hosts file: without nsswitch.conf the file's answer is the one taken.
r=$(in_root "$DNSMASQ -C $WORK/dnsmasq.conf --pid-file=$WORK/dnsmasq.pid || exit 1
  nft add table ip t; nft add chain ip t in '{ type filter hook input priority 0; }'
  nft add rule ip t in ip daddr 127.0.0.3 icmp type echo-request reject
  for h in dns.test gone.test both.test; do $TIMED chroot $root /netchk \$h 1; done; kill \$(cat $WORK/dnsmasq.pid)")
split "$(echo "$r" | sed -n 1p)"
check "DNS: a name answers" "0|Have dns.test ok" "$rc|$out"
split "$(echo "$r" | sed -n 2p)"
check "DNS: no such name" "253|Host gone.test not responding timeout = 1 sec, rc = -3" "$rc|$out"
split "$(echo "$r" | sed -n 3p)"
check "no nsswitch.conf: the hosts file first" "252|Host both.test not responding timeout = 1 sec, rc = -4" "$rc|$out"

# A module the static build cannot load, and no other source that knows the
# name: the C library reports a system failure.
printf 'hosts: files myhostname\n' >"$root/etc/nsswitch.conf"
split "$(in_root "$TIMED chroot $root /netchk unknown.test 1")"
check "a module it cannot load" "250|Host unknown.test not responding timeout = 1 sec, rc = -6" "$rc|$out"

finish

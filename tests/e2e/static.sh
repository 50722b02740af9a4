#!/bin/bash
# The static build in a root that holds nothing but the binary and /etc/hosts,
# as a container image built FROM scratch: addresses, names from the hosts
# file and from DNS, and names that do not resolve.
# Arguments: netchk, the build folder, the source folder.
. "$(dirname "$0")/lib.sh"
SOURCE=${3:?source folder}
need_root_netns
need_command chroot
need_dnsmasq

copy_source "$SOURCE" "$WORK/src"
(cd "$WORK/src" && cmake --preset static && cmake --build --preset static -j "$(nproc)") >"$WORK/build.log" 2>&1 ||
  { tail -20 "$WORK/build.log"; exit 1; }
static=$WORK/src/build/static/netchk
check "statically linked" yes "$(file "$static" 2>/dev/null | grep -q 'statically linked' && echo yes ||
  { readelf -d "$static" 2>/dev/null | grep -q NEEDED || echo yes; })"

root=$WORK/root
mkdir -p "$root/etc"
cp "$static" "$root/netchk"
printf '127.0.0.1 box.test\n::1 six.test\n' >"$root/etc/hosts"
in_root() { netns_sh "$1"; }

# No name server: the C library's default order asks DNS, finds none, and
# falls back to the hosts file.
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
EOF_CONF
r=$(in_root "$DNSMASQ -C $WORK/dnsmasq.conf --pid-file=$WORK/dnsmasq.pid || exit 1
  for h in dns.test gone.test; do $TIMED chroot $root /netchk \$h 1; done; kill \$(cat $WORK/dnsmasq.pid)")
split "$(echo "$r" | sed -n 1p)"
check "DNS: a name answers" "0|Have dns.test ok" "$rc|$out"
split "$(echo "$r" | sed -n 2p)"
check "DNS: no such name" "253|Host gone.test not responding timeout = 1 sec, rc = -3" "$rc|$out"

finish

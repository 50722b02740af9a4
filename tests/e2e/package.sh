#!/bin/bash
# Builds the Debian package and looks inside it.
# Arguments: netchk, the build folder, the source folder.
. "$(dirname "$0")/lib.sh"
BUILD=${2:?build folder}
command -v dpkg-deb >/dev/null && command -v cpack >/dev/null || skip "needs dpkg-deb and cpack"

(cd "$BUILD" && cpack -G DEB -B "$WORK/pkg") >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; exit 1; }
deb=$(ls "$WORK"/pkg/netchk_*.deb)
check "one package" 1 "$(echo "$deb" | wc -l)"

check "contents" "./usr/bin/netchk ./usr/share/bash-completion/completions/netchk ./usr/share/man/man1/netchk.1" \
  "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ' | sed 's/ $//')"
check "binary mode" "-rwxr-xr-x" "$(dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/netchk" { print $1 }')"
check "package name" netchk "$(dpkg-deb -f "$deb" Package)"
check "depends on the C library, found from the binary" yes \
  "$(dpkg-deb -f "$deb" Depends | grep -q '^libc6 (>= ' && echo yes)"
check "no C++ runtime dependency" "" "$(dpkg-deb -f "$deb" Depends | grep -o 'libstdc++[^,]*')"

dpkg-deb -e "$deb" "$WORK/control"
check "postinst is executable" yes "$([ -x "$WORK/control/postinst" ] && echo yes)"
check "postinst is valid shell" 0 "$(sh -n "$WORK/control/postinst"; echo $?)"
check "postinst grants cap_net_raw where setcap exists" 2 \
  "$(grep -c -e 'command -v setcap' -e 'setcap cap_net_raw+ep "/usr/bin/netchk"' "$WORK/control/postinst")"

# Run the postinst for real, with a stand-in for setcap so that nothing outside
# this folder changes.
mkdir "$WORK/fakebin"
printf '#!/bin/sh\necho "$@" >>%s\n' "$WORK/setcap.calls" >"$WORK/fakebin/setcap"
chmod +x "$WORK/fakebin/setcap"
PATH=$WORK/fakebin:$PATH sh "$WORK/control/postinst" configure
check "postinst calls setcap on configure" "cap_net_raw+ep /usr/bin/netchk" "$(cat "$WORK/setcap.calls" 2>/dev/null)"
PATH=/nonexistent /bin/sh "$WORK/control/postinst" configure
check "postinst without setcap succeeds" 0 "$?"

finish

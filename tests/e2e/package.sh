#!/bin/bash
# Builds the Debian and RPM packages and the source tarball, and looks inside.
# Arguments: netchk, the build folder, the source folder.
. "$(dirname "$0")/lib.sh"
BUILD=${2:?build folder}
command -v dpkg-deb >/dev/null && command -v cpack >/dev/null || skip "needs dpkg-deb and cpack"
need_command lintian rpm rpmbuild rpm2cpio cpio getcap

(cd "$BUILD" && cpack -G DEB -B "$WORK/pkg") >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; exit 1; }
deb=$(ls "$WORK"/pkg/netchk_*.deb)
check "one package" 1 "$(echo "$deb" | wc -l)"

check "lintian finds nothing" "" "$(lintian --fail-on error,warning "$deb" 2>&1 | grep -v "running with root privileges")"
check "contents" "./usr/bin/check_netchk ./usr/bin/netchk ./usr/share/bash-completion/completions/netchk ./usr/share/doc/netchk/changelog.gz ./usr/share/doc/netchk/copyright ./usr/share/doc/netchk/examples/backup-when-db-answers.service ./usr/share/doc/netchk/examples/netchk-icmp.conf ./usr/share/doc/netchk/examples/netchk-wait@.service ./usr/share/doc/netchk/examples/netchk.cfg ./usr/share/doc/netchk/examples/netchk.conf ./usr/share/man/man1/check_netchk.1.gz ./usr/share/man/man1/netchk.1.gz" \
  "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort | tr '\n' ' ' | sed 's/ $//')"
check "binary mode" "-rwxr-xr-x" "$(dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/netchk" { print $1 }')"
check "plugin mode" "-rwxr-xr-x" "$(dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/check_netchk" { print $1 }')"
check "package name" netchk "$(dpkg-deb -f "$deb" Package)"
check "depends on the C library, found from the binary" yes \
  "$(dpkg-deb -f "$deb" Depends | grep -qE '(^|, )libc6 \(>= ' && echo yes)"
check "no C++ runtime dependency" "" "$(dpkg-deb -f "$deb" Depends | grep -o 'libstdc++[^,]*')"
check "depends on setcap, which the capability needs" yes "$(dpkg-deb -f "$deb" Depends | grep -qw libcap2-bin && echo yes)"
check "a long description" yes "$([ "$(dpkg-deb -f "$deb" Description | wc -l)" -gt 3 ] && echo yes)"
mkdir "$WORK/files"
dpkg-deb -x "$deb" "$WORK/files"
check "the examples and man pages name /usr/bin" yes "$(grep -qF '[ "/usr/bin/check_netchk" ]' \
  "$WORK/files/usr/share/doc/netchk/examples/netchk.conf" && grep -qF "ExecCondition=/bin/sh -c '/usr/bin/netchk " \
  "$WORK/files/usr/share/doc/netchk/examples/backup-when-db-answers.service" &&
  zcat "$WORK/files/usr/share/man/man1/check_netchk.1.gz" | grep -qF /usr/share/doc/netchk/examples && echo yes)"
check "the licence in the copyright file" yes \
  "$(grep -q '^License: Expat' "$WORK/files/usr/share/doc/netchk/copyright" && echo yes)"

dpkg-deb -e "$deb" "$WORK/control"
check "postinst is executable" yes "$([ -x "$WORK/control/postinst" ] && echo yes)"
check "postinst is valid shell" 0 "$(sh -n "$WORK/control/postinst"; echo $?)"

# Run the postinst for real, with a stand-in for setcap so that nothing outside
# this folder changes.
mkdir "$WORK/fakebin"
printf '#!/bin/sh\necho "$@" >>%s\n' "$WORK/setcap.calls" >"$WORK/fakebin/setcap"
chmod +x "$WORK/fakebin/setcap"
PATH=$WORK/fakebin:$PATH sh "$WORK/control/postinst" configure
check "postinst calls setcap on configure" "cap_net_raw=p /usr/bin/netchk|cap_net_raw=p /usr/bin/check_netchk" \
  "$(paste -sd'|' "$WORK/setcap.calls" 2>/dev/null)"
PATH=/nonexistent /bin/sh "$WORK/control/postinst" configure
check "postinst without setcap succeeds" 0 "$?"
# A diverted binary (dpkg-divert, in a database of the test's own) is the one granted.
mkdir "$WORK/admin"
DPKG_ADMINDIR=$WORK/admin dpkg-divert --no-rename --divert /usr/bin/netchk.distrib --add /usr/bin/netchk >/dev/null
: >"$WORK/setcap.calls"
DPKG_ADMINDIR=$WORK/admin PATH=$WORK/fakebin:$PATH sh "$WORK/control/postinst" configure
check "postinst grants the diverted binary" "cap_net_raw=p /usr/bin/netchk.distrib|cap_net_raw=p /usr/bin/check_netchk" \
  "$(paste -sd'|' "$WORK/setcap.calls")"

# RPM: the capability as the file is installed, the licence, our description,
# and no directory that other packages own.
(cd "$BUILD" && cpack -G RPM -B "$WORK/rpm") >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; exit 1; }
rpm=$(ls "$WORK"/rpm/netchk-*.rpm)
check "rpm: capabilities" "/usr/bin/check_netchk	cap_net_raw=p|/usr/bin/netchk	cap_net_raw=p" \
  "$(rpm -qp --filecaps "$rpm" 2>/dev/null | grep -E '^/usr/bin/(check_)?netchk' | sort | paste -sd'|')"
check "rpm: licence" MIT "$(rpm -qp --qf '%{LICENSE}' "$rpm" 2>/dev/null)"
check "rpm: our description" yes "$(rpm -qp --qf '%{DESCRIPTION}' "$rpm" 2>/dev/null | grep -q '^netchk sends ICMP echo' && echo yes)"
check "rpm: owns only its own files and folders" \
  "/usr/bin/check_netchk /usr/bin/netchk /usr/share/bash-completion/completions/netchk /usr/share/doc/netchk /usr/share/doc/netchk/changelog.gz /usr/share/doc/netchk/copyright /usr/share/doc/netchk/examples /usr/share/doc/netchk/examples/backup-when-db-answers.service /usr/share/doc/netchk/examples/netchk-icmp.conf /usr/share/doc/netchk/examples/netchk-wait@.service /usr/share/doc/netchk/examples/netchk.cfg /usr/share/doc/netchk/examples/netchk.conf /usr/share/man/man1/check_netchk.1.gz /usr/share/man/man1/netchk.1.gz" \
  "$(rpm -qpl "$rpm" 2>/dev/null | tr '\n' ' ' | sed 's/ $//')"

# Each package's binary as it is installed, with the capability its package
# grants (the post-install script's setcap; the RPM's %caps): it starts where
# the bounding set lacks CAP_NET_RAW (a container that drops every
# capability) and answers by ping socket there, and with the group range
# closed it answers by raw socket.
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null && command -v setcap >/dev/null; then
  printf '#!/bin/sh\nexec %s "$1" "%s$2"\n' "$(command -v setcap)" "$WORK/files" >"$WORK/fakebin/setcap"
  PATH=$WORK/fakebin:$PATH sh "$WORK/control/postinst" configure
  mkdir "$WORK/rpmfiles"
  (cd "$WORK/rpmfiles" && rpm2cpio "$rpm" | cpio -idm --quiet)
  rpm -qp --filecaps "$rpm" 2>/dev/null | awk -F'\t' '$2 != "" { print $2 "\t" $1 }' |
    while IFS=$'\t' read -r caps file; do setcap "$caps" "$WORK/rpmfiles$file"; done
  chmod -R a+rX "$WORK"
  bounded="setpriv --bounding-set=-net_raw $AS_NOBODY"
  for kind in deb rpm; do
    bin=$WORK/files/usr/bin/netchk
    [ $kind = rpm ] && bin=$WORK/rpmfiles/usr/bin/netchk
    check "$kind: the binary's capability" "cap_net_raw=p" "$(getcap "$bin" | awk '{ print $2 }')"
    split "$(netns_sh "$OPEN_RANGE; $TIMED $bounded $bin 127.0.0.1 1")"
    check "$kind: starts without net_raw in the bounding set, and answers" "0|Have 127.0.0.1 ok" "$rc|$out"
    check "$kind: there, by a ping socket" datagram "$(socket_kind "$OPEN_RANGE" "$bounded" "$bin")"
    split "$(netns_sh "$TIMED $AS_NOBODY $bin 127.0.0.1 1")"
    check "$kind: the group range closed, answers" "0|Have 127.0.0.1 ok" "$rc|$out"
    check "$kind: then by a raw socket" raw "$(socket_kind true "$AS_NOBODY" "$bin")"
    plugin=${bin%/netchk}/check_netchk
    check "$kind: the plugin's capability" "cap_net_raw=p" "$(getcap "$plugin" | awk '{ print $2 }')"
    split "$(netns_sh "$OPEN_RANGE; $TIMED $bounded $plugin -H 127.0.0.1 -t 2")"
    check "$kind: the plugin starts without net_raw in the bounding set" "0|NETCHK OK - 127.0.0.1 answered" \
      "$rc|${out%%:*}"
    split "$(netns_sh "$TIMED $AS_NOBODY $plugin -H 127.0.0.1 -t 2")"
    check "$kind: the plugin, the group range closed, answers" "0|NETCHK OK - 127.0.0.1 answered" "$rc|${out%%:*}"
  done
elif [ "${CI:-}" = true ]; then
  check "the packaged binaries run as installed: needs root and namespaces under CI" root "$(id -un)"
fi

# The source tarball: one archive, one top folder, nothing built and no history.
(cd "$BUILD" && cpack --config CPackSourceConfig.cmake -B "$WORK/src") >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; exit 1; }
check "source: one tarball" "netchk-1.0.0.tar.gz" "$(cd "$WORK/src" && ls -p | grep -v /)"
entries=$(tar tzf "$WORK/src/netchk-1.0.0.tar.gz")
check "source: one top folder" "netchk-1.0.0" "$(echo "$entries" | cut -d/ -f1 | sort -u)"
check "source: no build or .git entries" 0 "$(echo "$entries" | grep -c -E '/(build|\.git)/')"
check "source: the licence" yes "$(echo "$entries" | grep -qx 'netchk-1.0.0/LICENSE' && echo yes)"

finish

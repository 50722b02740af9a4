#!/bin/bash
# Two copies of the source in folders of different names, built alike with the
# same SOURCE_DATE_EPOCH, give byte-identical Debian and RPM packages.
# Arguments: netchk, the build folder, the source folder.
. "$(dirname "$0")/lib.sh"
SOURCE=${3:?source folder}
need_command cpack dpkg-deb rpmbuild cmp

for copy in one other-folder; do
  copy_source "$SOURCE" "$WORK/$copy"
  (cd "$WORK/$copy" && cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF &&
     cmake --build build -j "$(nproc)" && cd build && SOURCE_DATE_EPOCH=1766361600 cpack -G "DEB;RPM" -B "$WORK/$copy/out") \
    >"$WORK/$copy.log" 2>&1 || { tail -20 "$WORK/$copy.log"; exit 1; }
done
check "the same Debian package from both folders" same \
  "$(cmp "$WORK"/one/out/netchk_*.deb "$WORK"/other-folder/out/netchk_*.deb && echo same)"
check "the same RPM package from both folders" same \
  "$(cmp "$WORK"/one/out/netchk-*.rpm "$WORK"/other-folder/out/netchk-*.rpm && echo same)"

finish

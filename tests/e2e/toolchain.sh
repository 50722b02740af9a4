#!/bin/bash
# On a machine with the compiler and CMake but no GoogleTest, the README's
# first command still configures and builds netchk; clang builds it as lean;
# cpack has nothing to warn of.
# Arguments: netchk, the build folder, the source folder.
. "$(dirname "$0")/lib.sh"
SOURCE=${3:?source folder}

copy_source "$SOURCE" "$WORK/src"
# The preset as the README gives it, with GoogleTest out of reach.
(cd "$WORK/src" && cmake --preset default -DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE &&
   cmake --build --preset default -j "$(nproc)") >"$WORK/build.log" 2>&1
check "builds without GoogleTest" 0 "$?"
check "says what it leaves out" 1 "$(grep -c 'GoogleTest not found' "$WORK/build.log")"
check "the binary runs" "255|Usage: netchk ip_addr or hostname [timeout in sec]" \
  "$(out=$("$WORK/src/build/default/netchk"); echo "$?|$out")"
# And the test run says what is missing, rather than pass on fewer tests.
(cd "$WORK/src/build/default" && ctest --output-on-failure -R '^unit_tests$' >"$WORK/ctest.log" 2>&1)
check "the test run fails without GoogleTest" 1 "$(grep -c 'GoogleTest is not installed' "$WORK/ctest.log")"

# clang's build loads no more than gcc's: the C library alone.
if command -v clang++ >/dev/null; then
  (cd "$WORK/src" && CXX=clang++ cmake -B build/clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF &&
     cmake --build build/clang -j "$(nproc)" --target netchk) >"$WORK/clang.log" 2>&1
  check "builds with clang" 0 "$?"
  check "clang's binary needs only libc" "libc.so.6" \
    "$(readelf -d "$WORK/src/build/clang/netchk" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')"
elif [ "${CI:-}" = true ]; then
  check "clang is installed (scripts/install-deps)" yes no
fi

# The source package is made without a warning.
(cd "$WORK/src/build/default" && cpack --config CPackSourceConfig.cmake) >"$WORK/cpack.log" 2>&1
check "the source package builds" 0 "$?"
check "cpack warns of nothing" 0 "$(grep -c -i warning "$WORK/cpack.log")"

finish

#!/bin/bash
# Installs into a temporary prefix and uses what was installed.
# Arguments: netchk, the build folder, the source folder.
. "$(dirname "$0")/lib.sh"
BUILD=${2:?build folder}
SOURCE=${3:?source folder}
PREFIX=$WORK/prefix

cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" || { cat "$WORK/install.log"; exit 1; }
for f in bin/netchk bin/check_netchk share/man/man1/netchk.1.gz share/man/man1/check_netchk.1.gz \
         share/bash-completion/completions/netchk share/doc/netchk/copyright share/doc/netchk/changelog.gz \
         share/doc/netchk/examples/netchk.conf share/doc/netchk/examples/netchk.cfg \
         share/doc/netchk/examples/netchk-wait@.service share/doc/netchk/examples/backup-when-db-answers.service; do
  check "installed $f" yes "$([ -f "$PREFIX/$f" ] && echo yes)"
done
check "installed binary is executable" yes "$([ -x "$PREFIX/bin/netchk" ] && echo yes)"
# Into a staging folder, as a distribution builds: what the files name is the
# prefix alone.
DESTDIR=$WORK/staged cmake --install "$BUILD" --prefix /usr/local >"$WORK/install.log" || { cat "$WORK/install.log"; exit 1; }
check "staged: the examples and man pages name the prefix" "/usr/local/bin/check_netchk /usr/local/bin/netchk /usr/local/share/doc/netchk/examples" \
  "$(cat "$WORK"/staged/usr/local/share/doc/netchk/examples/* <(zcat "$WORK"/staged/usr/local/share/man/man1/*.gz) |
    grep -oE '/usr(/local)?/(bin/[a-z_]*netchk|share/doc/netchk/examples)' | sort -u | tr '\n' ' ' | sed 's/ $//')"
check "installed plugin is executable" yes "$([ -x "$PREFIX/bin/check_netchk" ] && echo yes)"
# The README's install, --strip: no debugging information left, and it runs.
cmake --install "$BUILD" --prefix "$WORK/stripped" --strip >"$WORK/install.log" || { cat "$WORK/install.log"; exit 1; }
check "installed with --strip: no debugging information" "" \
  "$(readelf -S "$WORK/stripped/bin/netchk" | grep -o -e '\.debug_info' -e '\.symtab')"
check "installed with --strip: usage" 255 "$($EMULATOR "$WORK/stripped/bin/netchk" >/dev/null; echo $?)"

# Under an emulator, where the build is for another machine.
out=$($EMULATOR "$PREFIX/bin/netchk"); rc=$?
check "installed binary: usage" "255|Usage: netchk ip_addr or hostname [timeout in sec]" "$rc|$out"
if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
  check "installed binary: loopback" "Have 127.0.0.1 ok" "$(netns_sh "$EMULATOR $PREFIX/bin/netchk 127.0.0.1 1")"
elif [ "${CI:-}" = true ]; then
  check "installed binary: loopback needs root and namespaces under CI" root "$(id -un)"
fi

# The man page renders without a single warning.
if command -v groff >/dev/null; then
  zcat "$PREFIX/share/man/man1/netchk.1.gz" >"$WORK/netchk.1"
  check "man page renders cleanly" "" "$(groff -man -ww -z "$WORK/netchk.1" 2>&1)"
  check "the plugin's man page renders cleanly" "" \
    "$(zcat "$PREFIX/share/man/man1/check_netchk.1.gz" | groff -man -ww -z 2>&1)"
  text=$(groff -man -Tutf8 "$WORK/netchk.1" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g; s/.\x08//g')
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES SECURITY CAVEATS "SEE ALSO"; do
    check "man page has $section" 1 "$(grep -c "^$section\$" <<<"$text")"
  done
  check "man page: what a user needs first, the details after" "NAME SYNOPSIS DESCRIPTION EXIT STATUS EXAMPLES" \
    "$(grep -E '^[A-Z][A-Z ]+$' <<<"$text" | sed -n 1,5p | tr '\n' ' ' | sed 's/ $//')"
  for status in 0 255 254 253 252 251 250 249; do
    check "man page explains status $status" yes "$(grep -q "^ *$status\b" <<<"$text" && echo yes)"
  done
elif [ "${CI:-}" = true ]; then
  check "groff is installed under CI" yes no
fi

# Completion: host names for the first argument only.
printf '127.0.0.1 alpha.test\n::1 alpine.test beta.test\n' >"$WORK/hosts"
complete_words() {  # word index, then the words
  HOSTFILE=$WORK/hosts bash -c '. "$1"; shift; COMP_CWORD=$1; shift; COMP_WORDS=("$@"); _netchk
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " "' _ "$PREFIX/share/bash-completion/completions/netchk" "$@"
}
check "completes host names" "alpha.test alpine.test " "$(complete_words 1 netchk al)"
check "nothing after the host" " " "$(complete_words 2 netchk alpha.test a)"

finish

# Shared by the end-to-end tests. Each test runs the real binary inside network
# namespaces it creates itself, so no packet leaves this machine.
set -u

# Every process a test starts, daemons such as dnsmasq and nscd included, ends
# with it: as root, the test runs as the first process of a PID namespace of
# its own, and when that process ends, however it ends (its last line, a
# failure, a signal, ctest's time limit killing the unshare above it), the
# kernel ends every other process in the namespace.
if [ -z "${NETCHK_TEST_PIDNS:-}" ] && [ "$(id -u)" = 0 ] &&
   unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  NETCHK_TEST_PIDNS=1 exec unshare --pid --fork --mount-proc --kill-child bash "$0" "$@"
fi

fails=0
passes=0
WORK=$(mktemp -d)
chmod 755 "$WORK"
# KEEP_WORK=1 leaves the folder in place, to read what a failed case wrote.
trap '[ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"' EXIT
# LeakSanitizer reads its suppressions only once it has found a leak, as the
# user netchk runs as; one it cannot read (the source tree in a private folder,
# netchk run as nobody) ends netchk with status 1. A copy here every user reads.
if [[ ${LSAN_OPTIONS:-} =~ suppressions=([^:]*) ]]; then
  cp "${BASH_REMATCH[1]}" "$WORK/lsan.supp"
  chmod 644 "$WORK/lsan.supp"
  LSAN_OPTIONS=${LSAN_OPTIONS/"suppressions=${BASH_REMATCH[1]}"/suppressions=$WORK/lsan.supp}
fi
# LeakSanitizer's check at exit traces the process: it cannot run under
# strace, and it makes the process dumpable again to trace it. Where a test
# traces netchk, or races it for its descriptors, a sanitizer build runs
# without the leak check ($NO_LEAK_CHECK, and $STRACE for strace).
NO_LEAK_CHECK=""
[ -n "${LSAN_OPTIONS:-}" ] && NO_LEAK_CHECK="env ASAN_OPTIONS=detect_leaks=0"
STRACE="${NO_LEAK_CHECK:+$NO_LEAK_CHECK }strace"
# Copies in a folder every user can reach: some tests run them as nobody.
# Built for another machine, each runs under the emulator NETCHK_EMULATOR
# names, through a small script of the same name; the copy keeps the name too
# (in a folder of its own), as a program called by its name sees it.
EMULATOR=${NETCHK_EMULATOR:-}
target_command() {  # binary name: sets up $WORK/name to run it
  if [ -z "$EMULATOR" ]; then
    cp "$1" "$WORK/$2"
  else
    mkdir -p "$WORK/target"
    cp "$1" "$WORK/target/$2"
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$EMULATOR" "$WORK/target/$2" >"$WORK/$2"
    chmod 755 "$WORK/$2"
  fi
}
target_command "${1:?usage: test.sh path/to/netchk path/to/icmp_peer}" netchk
NETCHK=$WORK/netchk
PEER=""
if [ -n "${2:-}" ] && [ -f "$2" ] && [ -x "$2" ]; then
  target_command "$2" icmp_peer
  PEER=$WORK/icmp_peer
fi
HELPERS=$(dirname "${2:-.}")  # where the build put icmp_peer and its companions

# Skipping is for machines that cannot run the test; CI must run it.
skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: cannot run under CI: $*"
    exit 1
  fi
  echo "SKIP: $*"
  exit 77
}

# What an emulator cannot do (file capabilities, a root holding only the
# binary, a handful of descriptors) is skipped, under CI too: its limit, not ours.
not_under_emulator() {
  if [ -n "$EMULATOR" ]; then
    echo "SKIP: under $EMULATOR: $*"
    exit 77
  fi
}
# True, and says so, where the emulator (of the machine named, or any) is a case's limit.
emulator_limits() {  # what [machine]
  [ -n "$EMULATOR" ] || return 1
  case $EMULATOR in *"${2:-}"*) ;; *) return 1 ;; esac
  echo "note: under $EMULATOR: $1 left out"
}

# Cases that rely on glibc's resolver (nsswitch.conf, nscd, its time-outs and
# limits) run where netchk was built against glibc; elsewhere (musl) they are
# left out, with a note, as the C library's own behaviour.
RESOLVER=${NETCHK_RESOLVER:-glibc}
glibc_resolver() {  # what: true where glibc resolves
  [ "$RESOLVER" = glibc ] && return 0
  echo "note: $RESOLVER's resolver: $1 left out"
  return 1
}
only_glibc_resolver() {  # what: skips the whole test elsewhere, under CI too
  glibc_resolver "$1" || exit 77
}

need_root_netns() {
  [ "$(id -u)" = 0 ] || skip "needs root to create network namespaces"
  unshare -n true 2>/dev/null || skip "cannot create a network namespace (unshare -n)"
}

need_command() {
  for c in "$@"; do command -v "$c" >/dev/null || skip "needs $c"; done
}

# Runs "$@" in a fresh network namespace with only loopback up. The script given
# to netns_sh sets the namespace up further before it runs its commands.
netns_sh() {
  unshare -n sh -c "ip link set lo up; $1"
}

# Writes $WORK/silent.nft: rules that make 127.0.0.2 and ::1 silent, echo
# requests to them dropped on the way in.
silence_loopback() {
  cat >"$WORK/silent.nft" <<'NFT'
table inet test {
  chain input {
    type filter hook input priority 0;
    ip daddr 127.0.0.2 icmp type echo-request drop
    ip6 daddr ::1 icmpv6 type echo-request drop
  }
}
NFT
}

# Sets DNSMASQ, or skips: it lives in /usr/sbin, which a user's PATH may lack.
need_dnsmasq() {
  DNSMASQ=$(command -v dnsmasq || { [ -x /usr/sbin/dnsmasq ] && echo /usr/sbin/dnsmasq; })
  [ -n "$DNSMASQ" ] || skip "needs dnsmasq (dnsmasq-base)"
}

# Writes $WORK/dnsmasq.conf: a server of the test. domain alone on 127.0.0.53,
# reading no file of the machine's, then the lines read from standard input.
dnsmasq_conf() {
  { printf '%s\n' port=53 listen-address=127.0.0.53 bind-interfaces no-resolv no-hosts \
      user=root local=/test/; cat; } >"$WORK/dnsmasq.conf"
}

# Copies the source tree, less what was built and the history, into a new folder.
copy_source() {  # from to
  mkdir -p "$2"
  tar -C "$1" --exclude=./build --exclude=./.git -cf - . | tar -C "$2" -xf -
}

check() {  # name expected actual
  if [ "$2" = "$3" ]; then
    passes=$((passes + 1))
  else
    fails=$((fails + 1))
    printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
  fi
}

check_between() {  # name low high actual (seconds, decimal)
  if awk -v l="$2" -v h="$3" -v a="$4" 'BEGIN { exit !(a >= l && a <= h) }'; then
    passes=$((passes + 1))
  else
    fails=$((fails + 1))
    printf 'FAIL: %s: %s s is not within [%s, %s]\n' "$1" "$4" "$2" "$3"
  fi
}

# The helper scripts beside this file.
E2E=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
# Runs a command and prints "status|output|seconds"; usable inside namespace scripts.
TIMED=$E2E/timed
# Helpers say when they are ready, so that no test guesses how long a slow or
# emulated machine takes to start one: "$(ready NAME) $PEER ..." starts icmp_peer
# so that it writes $WORK/NAME.ready once its sockets are open, and
# "$AWAIT NAME..." waits for each (a minute at most). Usable inside namespace
# scripts. A name used again is waited for afresh: its last file goes as its
# command is written, or the wait would end before the new helper is ready.
ready() { rm -f "$WORK/$1.ready"; echo "ICMP_PEER_READY=$WORK/$1.ready"; }
AWAIT="$E2E/await $WORK"
# "$OWN6 ADDRESS LINK" waits until an IPv6 address just added is ours.
OWN6=$E2E/await_own6
AS_NOBODY="setpriv --reuid=nobody --regid=nogroup --clear-groups"
OPEN_RANGE="sysctl -q -w net.ipv4.ping_group_range='0 2147483647'"

# The socket kind netchk (or the binary $3) gets in a namespace set up by $1
# when run as $2 (empty for root): "datagram", "raw" or "none". Cases meant
# for one kind check it: root gets datagram sockets too where the group range
# is open.
socket_kind() {  # setup user [binary]
  netns_sh "$1; sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
    $2 ${3:-$NETCHK} 127.0.0.1 5 >/dev/null &
    for i in \$(seq 200); do [ \$(cat /proc/net/icmp /proc/net/icmp6 /proc/net/raw /proc/net/raw6 | wc -l) -gt 4 ] && break; sleep 0.05; done
    if [ \$(cat /proc/net/icmp /proc/net/icmp6 | wc -l) -gt 2 ]; then echo datagram
    elif [ \$(cat /proc/net/raw /proc/net/raw6 | wc -l) -gt 2 ]; then echo raw
    else echo none; fi; kill \$! 2>/dev/null"
}

# Of the ICMP sockets an strace -f trace (of socket and close) shows opened,
# how many were closed before the first line that matches the pattern: "N of M".
icmp_closed_before() {  # trace pattern
  awk -v end="$2" '$0 ~ end { exit }
    /socket\(AF_INET6?, [^,]*, IPPROTO_ICMP/ { fd[$NF] = 1; opened++ }
    /close\(/ { n = $0; sub(/.*close\(/, "", n); sub(/\).*/, "", n); if (n in fd) { delete fd[n]; closed++ } }
    END { printf "%d of %d\n", closed, opened }' "$1"
}

# Splits a TIMED line into rc, out and secs.
split() {
  IFS='|' read -r rc out secs <<<"$1"
}

# A script of several parts, each a test of its own, runs the one NETCHK_PART
# names, or all of them.
part() {  # name
  [ -z "${NETCHK_PART:-}" ] || [ "$NETCHK_PART" = "$1" ]
}

finish() {
  echo "$passes passed, $fails failed"
  [ "$fails" = 0 ]
}

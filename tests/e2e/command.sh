#!/bin/bash
# The command as a user meets it: messages, exit statuses and the five waits.
. "$(dirname "$0")/lib.sh"
need_root_netns

out=$("$NETCHK"); rc=$?
check "usage message" "Usage: netchk ip_addr or hostname [timeout in sec]" "$out"
check "usage status" 255 "$rc"
check "usage goes to standard output only" "" "$("$NETCHK" 2>&1 >/dev/null)"

split "$(netns_sh "$TIMED $NETCHK 127.0.0.1")"
check "loopback answers" "0|Have 127.0.0.1 ok" "$rc|$out"
split "$(netns_sh "$TIMED $NETCHK ::1 2 extra arguments")"
check "::1 answers, later arguments ignored" "0|Have ::1 ok" "$rc|$out"

# A host that never answers: five full waits of two seconds each, 10 s; four
# or six would be 8 or 12.
split "$(netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1; $TIMED $NETCHK 127.0.0.1 2")"
check "silent host message" "254|Host 127.0.0.1 not responding timeout = 2 sec, rc = -2" "$rc|$out"
check_between "silent host waits five times" 10 11.5 "$secs"

# Bad input never crashes and gets exactly what the rules give it. Names are
# looked up only inside an isolated namespace, where no query can leave.
long=$(head -c 100000 /dev/zero | tr '\0' a)
split "$(netns_sh "$TIMED $NETCHK $long 1")"
check "100,000-character host" "253|Host $long not responding timeout = 1 sec, rc = -3" "$rc|$out"
# However long, the line goes out in one write: lines of runs sharing a file
# never interleave.
if ! emulator_limits "strace of the target"; then
  escaped_long=$(printf '%*s' 30000 '' | tr ' ' '\033')
  netns_sh "$STRACE -f -qq -e trace=write,writev -o $WORK/writes $NETCHK '$escaped_long' 1 >$WORK/long-line"
  # (musl's stdio writes with writev)
  check "a 120,000-byte line: one write" 1 "$(grep -c -E '^[0-9]+ +writev?\(1,' "$WORK/writes")"
  check "a 120,000-byte line: all of it" 120046 "$(wc -c <"$WORK/long-line")"
fi
split "$(netns_sh "$TIMED $NETCHK '%s%n%x' 1")"
glibc_resolver "names glibc refuses unasked" &&
check "format characters in the host" "253|Host %s%n%x not responding timeout = 1 sec, rc = -3" "$rc|$out"
split "$(netns_sh "$TIMED $NETCHK --help 1")"
glibc_resolver "names glibc refuses unasked" &&
check "--help is a host text" "253|Host --help not responding timeout = 1 sec, rc = -3" "$rc|$out"
# A host holding control characters is no name or address, whatever a name
# server would say, and its report is one line that a terminal shows as text.
hostile=$'x\e]0;T\a\nHave db ok\r'
netns_sh "$NETCHK '$hostile' 0" >"$WORK/hostile"; rc=$?
check "control characters in the host: status" 253 "$rc"
check "control characters in the host: one line" 1 "$(wc -l <"$WORK/hostile")"
check "control characters in the host: nothing below 0x20 but the newline, no DEL" 0 \
  "$(tr -d '\n' <"$WORK/hostile" | LC_ALL=C tr -dc '\000-\037\177' | wc -c)"
check "control characters in the host: escaped" \
  'Host x\x1b]0;T\x07\x0aHave db ok\x0d not responding timeout = 0 sec, rc = -3' "$(cat "$WORK/hostile")"
# Not even where the hosts file holds the name, and given time to look it up;
# nor a name holding a line separator or a bidirectional override.
printf '127.0.0.1 x\033db db\342\200\250ok db\342\200\256ok\n' >"$WORK/hosts"
printf 'hosts: files\n' >"$WORK/nsswitch.conf"
files="mount --bind $WORK/hosts /etc/hosts; mount --bind $WORK/nsswitch.conf /etc/nsswitch.conf"
for c in $'x\edb|x\\x1bdb' $'db\u2028ok|db\\xe2\\x80\\xa8ok' $'db\u202eok|db\\xe2\\x80\\xaeok'; do
  out=$(unshare -n -m sh -c "ip link set lo up; $files; $NETCHK '${c%%|*}' 1"); rc=$?
  check "unsafe host text the hosts file holds: ${c#*|}" \
    "253|Host ${c#*|} not responding timeout = 1 sec, rc = -3" "$rc|$out"
done
split "$(netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1; $TIMED $NETCHK 127.0.0.1 ' 0x'")"
check "seconds with blanks then letters" "254|Host 127.0.0.1 not responding timeout = 0 sec, rc = -2" "$rc|$out"
check_between "a zero time-out does not wait" 0 2 "$secs"
split "$(netns_sh "$TIMED $NETCHK 127.0.0.1 4294967297")"
check "seconds overflowing 32 bits" "0|Have 127.0.0.1 ok" "$rc|$out"

# netchk(1)'s many-hosts recipe, as the page renders it, on a list as people
# write them: CRLF, blanks around names, blank lines, comments. Every host is
# checked, once; xargs exits 0 when all answered and 123 when one did not.
need_command groff
recipe=$(groff -man -Tascii -P-cbou "$E2E/../../doc/netchk.1" 2>/dev/null | sed -n '/Check many hosts/,/^TIMING/p' |
  grep -E '^[[:space:]]+(tr -d|xargs -P) ' | sed "s/^[[:space:]]*//; s|netchk |$NETCHK |")
check "the recipe: two lines, cleaning and checking" 2 "$(echo "$recipe" | wc -l)"
printf '127.0.0.1\r\n  ::1  \n\n# the database hosts\nlocalhost\t# this one\r\n\t127.0.0.1\n' >"$WORK/hosts.txt"
for silent in none 127.0.0.1; do
  rc=$(netns_sh "cd $WORK; [ $silent = none ] || sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
    $recipe; echo \$?")
  if [ $silent = none ]; then
    check "the recipe on a dirty list: every line a host that answered" \
      "Have 127.0.0.1 ok Have 127.0.0.1 ok Have ::1 ok Have localhost ok" "$(sort "$WORK/report.txt" | tr '\n' ' ' | sed 's/ $//')"
    check "the recipe: xargs when all answered" 0 "$rc"
  else
    check "the recipe: xargs when one did not" 123 "$rc"
  fi
done

# Output that cannot be written changes nothing: full disk, closed, broken pipe.
netns_sh "$NETCHK 127.0.0.1 >/dev/full"; check "full disk" 0 "$?"
netns_sh "$NETCHK 127.0.0.1 >&-"; check "closed standard output" 0 "$?"
netns_sh "sysctl -q -w net.ipv4.icmp_echo_ignore_all=1; $NETCHK 127.0.0.1 0 >&-"
check "closed standard output on failure" 254 "$?"
rc=$(netns_sh "(sleep 0.2; $NETCHK 127.0.0.1; echo \$? >$WORK/rc) | true"; cat "$WORK/rc")
check "reader gone" 0 "$rc"

finish

#!/bin/bash
# What ships for monitoring systems and service managers, as they meet it:
# check_netchk's states for real netchk runs, the Icinga 2 definition as
# Icinga 2 reads it, and the systemd units as systemd reads them.
# Arguments: netchk, the build folder, the source folder.
. "$(dirname "$0")/lib.sh"
BUILD=${2:?build folder}
need_root_netns
need_command setpriv systemd-analyze
ICINGA2=$(command -v icinga2 || { [ -x /usr/sbin/icinga2 ] && echo /usr/sbin/icinga2; }) ||
  skip "needs icinga2 (icinga2-bin)"
unshare -n -m true 2>/dev/null || skip "cannot create a mount namespace (unshare -m)"

PREFIX=$WORK/prefix
cmake --install "$BUILD" --prefix "$PREFIX" >"$WORK/install.log" || { cat "$WORK/install.log"; exit 1; }
chmod -R a+rX "$WORK"
PLUGIN=$PREFIX/bin/check_netchk
EXAMPLES=$PREFIX/share/doc/netchk/examples

# Each status of a real run, in a namespace of its own, as the plugin reports
# it: state|the command's arguments|its setup|who runs it.
blackhole="ip rule add pref 10 to 127.0.0.9 blackhole; ip rule del pref 0; ip rule add pref 100 lookup local"
while IFS='|' read -r status line args setup user; do
  [ -n "$status" ] || continue
  split "$(netns_sh "${setup:-true}; $TIMED ${user:+$AS_NOBODY} $PLUGIN $args")"
  check "check_netchk $args: state $status" "$status|NETCHK $line" "$rc|$out"
done <<EOF
0|OK - Have 127.0.0.1 ok|127.0.0.1 1||
2|CRITICAL - Host 127.0.0.2 not responding timeout = 0 sec, rc = -2|127.0.0.2 0|sysctl -q -w net.ipv4.icmp_echo_ignore_all=1|
2|CRITICAL - Host 127.0.0.9 not responding timeout = 1 sec, rc = -4|127.0.0.9 1|$blackhole|
2|CRITICAL - Host nonexistent.invalid not responding timeout = 1 sec, rc = -7|nonexistent.invalid 1||
3|UNKNOWN - Host 127.0.0.1 not responding timeout = 1 sec, rc = -5|127.0.0.1 1||nobody
3|UNKNOWN - Usage: netchk ip_addr or hostname [timeout in sec]|||
EOF
split "$(netns_sh "$TIMED $PLUGIN '' 1")"
check "check_netchk '': state 2" "2|NETCHK CRITICAL - Host  not responding timeout = 1 sec, rc = -3" "$rc|$out"
# A system failure needs a broken machine: a stand-in netchk that reports one.
mkdir "$WORK/standin"
cp "$PLUGIN" "$WORK/standin/"
printf '#!/bin/sh\necho "Host db not responding timeout = 1 sec, rc = -6"\nexit 250\n' >"$WORK/standin/netchk"
chmod 755 "$WORK/standin/netchk"
out=$("$WORK/standin/check_netchk" db 1); rc=$?
check "check_netchk, a system failure: state 3" "3|NETCHK UNKNOWN - Host db not responding timeout = 1 sec, rc = -6" "$rc|$out"
# A netchk killed before it writes (by the OOM killer, say): no line of its
# own, and a state that says the check itself failed.
printf '#!/bin/sh\nkill -KILL $$\n' >"$WORK/standin/netchk"
out=$("$WORK/standin/check_netchk" db 1); rc=$?
check "check_netchk, netchk killed: state 3 and a line of its own" "3|NETCHK UNKNOWN - netchk gave no report" "$rc|$out"
# Called through a link in a plugin folder that holds no netchk, it still
# runs the netchk installed beside it.
mkdir "$WORK/plugins"
ln -s "$PLUGIN" "$WORK/plugins/check_netchk"
split "$(netns_sh "$TIMED $WORK/plugins/check_netchk 127.0.0.1 1")"
check "check_netchk through a link in a plugin folder" "0|NETCHK OK - Have 127.0.0.1 ok" "$rc|$out"
# Whatever PATH the caller gives it: a dirname, readlink or netchk first in
# PATH runs nothing.
mkdir "$WORK/fake"
for c in dirname readlink netchk; do
  printf '#!/bin/sh
echo "fake %s"
' "$c" >"$WORK/fake/$c"
  chmod 755 "$WORK/fake/$c"
done
out=$(netns_sh "PATH=$WORK/fake:\$PATH $PLUGIN 127.0.0.1 1"); rc=$?
check "check_netchk with fakes first in PATH runs the real netchk" "0|NETCHK OK - Have 127.0.0.1 ok" "$rc|$out"

# Icinga 2 validates a configuration that uses the shipped CheckCommand, and
# refuses one with a fault (so the validation is real). Its state folders are
# the namespace's own.
icinga_validates() {  # config: the validator's status and what it said
  unshare -m sh -c "for d in /var/cache/icinga2 /var/lib/icinga2 /var/log/icinga2 /run/icinga2; do
      mkdir -p \$d; mount -t tmpfs icinga \$d; done
    $ICINGA2 daemon -C -c $1" >"$WORK/icinga.log" 2>&1
  echo $?
}
cat >"$WORK/icinga.conf" <<EOF
include "$EXAMPLES/netchk.conf"
object Host "db" {
  address = "127.0.0.1"
  check_command = "netchk"
  vars.netchk_seconds = 1
}
EOF
check "icinga2 accepts the shipped CheckCommand" 0 "$(icinga_validates "$WORK/icinga.conf")"
grep -q 'Instantiated 1 CheckCommand' "$WORK/icinga.log"
check "icinga2 read the CheckCommand" 0 "$?"
sed 's/skip_key = true/skip_key = tru/' "$EXAMPLES/netchk.conf" >"$WORK/broken.conf"
sed "s|$EXAMPLES/netchk.conf|$WORK/broken.conf|" "$WORK/icinga.conf" >"$WORK/icinga-broken.conf"
check "icinga2 refuses a broken one" yes "$([ "$(icinga_validates "$WORK/icinga-broken.conf")" != 0 ] && echo yes)"
check "the CheckCommand runs the plugin where it was installed" yes \
  "$(grep -qF "command = [ \"$PREFIX/bin/check_netchk\" ]" "$EXAMPLES/netchk.conf" && echo yes)"
check "the Nagios command runs the plugin where it was installed" yes \
  "$(grep -qE "command_line +$PREFIX/bin/check_netchk [\$]HOSTADDRESS[\$] [\$]ARG1[\$]" "$EXAMPLES/netchk.cfg" && echo yes)"

# systemd reads the installed units without a word, its man page look-ups
# included: they run the netchk installed here. A unit with a fault makes it
# speak. (The backup job is the user's own: a stand-in here.)
mkdir "$WORK/units"
for unit in netchk-wait@.service backup-when-db-answers.service; do
  check "$unit runs the netchk installed here" yes "$(grep -qF "$PREFIX/bin/netchk " "$EXAMPLES/$unit" && echo yes)"
  sed "s|/usr/local/bin/backup-to|/bin/true|" "$EXAMPLES/$unit" >"$WORK/units/$unit"
done
ln -s netchk-wait@.service "$WORK/units/netchk-wait@db.example.org.service"
verify() { MANPATH=$PREFIX/share/man systemd-analyze verify "$@" 2>&1; }
check "systemd-analyze verify: the units" "" \
  "$(verify "$WORK/units/netchk-wait@db.example.org.service" "$WORK/units/backup-when-db-answers.service")"
sed 's/^TimeoutStartSec=/TimeoutStartSecs=/' "$WORK/units/netchk-wait@.service" >"$WORK/units/broken@.service"
ln -s broken@.service "$WORK/units/broken@db.example.org.service"
check "systemd-analyze verify: a broken unit" yes \
  "$([ -n "$(verify "$WORK/units/broken@db.example.org.service")" ] && echo yes)"
check "the wait unit's condition on the host is the host text alone" yes \
  "$(grep -q "netchk \"\$\$1\" 2 >/dev/null; .*; done' netchk-wait %I\$" "$EXAMPLES/netchk-wait@.service" && echo yes)"

finish

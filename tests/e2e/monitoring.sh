#!/bin/bash
# What ships for monitoring systems and service managers, as they meet it:
# check_netchk under a running Icinga 2 and on its own, the examples, and the
# systemd units as systemd reads them.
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
target_command "$BUILD/tests/icmp_peer" icmp_peer
PEER=$WORK/icmp_peer

# The plugin as a monitoring system runs it: a real Icinga 2 daemon, in a
# network and mount namespace of the test's own, runs the installed
# CheckCommand unchanged against each kind of host, and writes what it read
# (state, output, performance data) with its perfdata writer, and hands the
# performance data to its Graphite writer too, which must take all of it:
# - live: ::1 answers at once;
# - slow: 127.0.0.1 answers 300 ms late (icmp_peer), WARNING by rta;
# - lossy: fd00::2 loses three requests of every five on the way in, WARNING by pl;
# - silent: 127.0.0.2, the kernel's IPv4 echo replies off;
# - rejected: 127.0.0.3, each request answered by a port-unreachable error;
# - blackholed: 198.51.100.1, a blackhole route on this machine;
# - nxdomain and dnsfail: a name the name server knows not to exist, and one
#   whose server it forwards to is down;
# - refused: 127.0.0.4, an output rule dropping the requests: this machine's fault;
# - patient: 127.0.0.5, silent, its service's check_timeout raised to 32 s
#   (-t 30) and a critical rta that waits 14.8 s, past the command's own 12 s.
# Host checks of the CheckCommand too: a live host is UP, a local fault DOWN.
if part icinga; then
  need_dnsmasq
  [ -n "$PEER" ] || skip "needs icmp_peer"
  mkdir -p "$WORK/icinga/perf"
  dnsmasq_conf <<EOF_CONF
server=/down.test/127.0.0.99
EOF_CONF
  printf 'nameserver 127.0.0.53\noptions timeout:1 attempts:2\n' >"$WORK/resolv.conf"
  printf '127.0.0.1 localhost\n::1 localhost\n' >"$WORK/hosts"
  printf 'hosts: files dns\n' >"$WORK/nsswitch.conf"
  cat >"$WORK/icinga/icinga2.conf" <<EOF_CONF
include "$EXAMPLES/netchk.conf"
object CheckerComponent "checker" { }
object FileLogger "log" { path = "$WORK/icinga/icinga2.log"; severity = "information" }
object PerfdataWriter "perfdata" {
  host_perfdata_path = "$WORK/icinga/perf/host"
  service_perfdata_path = "$WORK/icinga/perf/service"
  host_temp_path = "$WORK/icinga/perf/host.tmp"
  service_temp_path = "$WORK/icinga/perf/service.tmp"
  host_format_template = "\$host.name\$\t\$host.state\$\t\$host.output\$\t\$host.perfdata\$"
  service_format_template = "\$host.name\$\t\$service.state\$\t\$service.execution_time\$\t\$service.output\$\t\$service.perfdata\$"
  rotation_interval = 1s
}
object GraphiteWriter "graphite" { host = "::1"; port = 2003 }
object CheckCommand "up" { command = [ "/bin/true" ] }
template Host "target" { check_command = "up"; enable_active_checks = false }
object Host "live" { import "target"; address = "::1" }
object Host "slow" { import "target"; address = "127.0.0.1" }
object Host "lossy" { import "target"; address = "fd00::2" }
object Host "silent" { import "target"; address = "127.0.0.2" }
object Host "rejected" { import "target"; address = "127.0.0.3" }
object Host "blackholed" { import "target"; address = "198.51.100.1" }
object Host "nxdomain" { import "target"; address = "nonexistent.test" }
object Host "dnsfail" { import "target"; address = "x.down.test" }
object Host "refused" { import "target"; address = "127.0.0.4" }
object Host "patient" {
  import "target"
  address = "127.0.0.5"
  vars.netchk_critical = "2400,80%"
  vars.icmp_timeout = 32
}
apply Service "icmp" {
  check_command = "netchk"
  check_interval = 1s
  max_check_attempts = 1
  if (host.vars.icmp_timeout) { check_timeout = host.vars.icmp_timeout }
  assign where "target" in host.templates
}
template Host "checked" { check_command = "netchk"; check_interval = 1s; max_check_attempts = 1 }
// Judged by jitter, MOS and score instead, their figures among the performance data.
object CheckCommand "netchk-voice" {
  import "netchk"
  arguments += { "-J" = "40,50"; "-M" = "4,3.5"; "-S" = "80,70" }
}
object Host "voice" { check_command = "up"; enable_active_checks = false; address = "::1" }
object Service "voice" { host_name = "voice"; check_command = "netchk-voice"; check_interval = 1s; max_check_attempts = 1 }
object Host "hostcheck-live" { import "checked"; address = "::1" }
object Host "hostcheck-refused" { import "checked"; address = "127.0.0.4" }
EOF_CONF
  cat >"$WORK/icinga/rules.nft" <<'EOF_NFT'
table inet t {
  chain in {
    type filter hook input priority 0;
    ip6 daddr fd00::2 icmpv6 type echo-request numgen inc mod 5 { 0, 1, 2 } drop
    ip daddr 127.0.0.3 icmp type echo-request reject
  }
  chain out {
    type filter hook output priority 0;
    ip daddr 127.0.0.4 icmp type echo-request drop
  }
}
EOF_NFT
  chmod -R a+rX "$WORK"
  services="live|slow|lossy|silent|rejected|blackholed|nxdomain|dnsfail|refused|patient|voice"
  # Until every service and host check has written a result: a minute at most.
  unshare -n -m sh -c "ip link set lo up; ip -6 addr add fd00::2/128 dev lo nodad
    sysctl -q -w net.ipv4.icmp_echo_ignore_all=1
    for d in /var/cache/icinga2 /var/lib/icinga2 /var/log/icinga2 /run/icinga2; do
      mkdir -p \$d; mount -t tmpfs icinga \$d; done
    mount --bind $WORK/resolv.conf /etc/resolv.conf; mount --bind $WORK/hosts /etc/hosts
    mount --bind $WORK/nsswitch.conf /etc/nsswitch.conf
    nft -f $WORK/icinga/rules.nft || exit 1
    ip route add blackhole 198.51.100.0/24
    $DNSMASQ -C $WORK/dnsmasq.conf --pid-file=$WORK/dnsmasq.pid || exit 1
    $(ready slow) $PEER delay 300 120 & $AWAIT slow || exit 1
    # A Graphite server that takes whatever the writer sends, on ::1: the writer
    # asks only for the families this namespace has an address of besides loopback.
    python3 -c 'import socket, threading
s = socket.socket(socket.AF_INET6); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind((\"::1\", 2003)); s.listen()
def drain(c):
    while c.recv(65536): pass
while True: threading.Thread(target=drain, args=(s.accept()[0],), daemon=True).start()' &
    for i in \$(seq 200); do ss -ltn | grep -q '\[::1\]:2003 ' && break; sleep 0.05; done
    $ICINGA2 daemon -c $WORK/icinga/icinga2.conf -DRunAsUser=root -DRunAsGroup=root >$WORK/icinga/daemon.log 2>&1 &
    # What was written is read before the daemon stops: it may drop its last file as it does.
    for i in \$(seq 600); do
      for kind in service host; do cat $WORK/icinga/perf/\$kind.* >$WORK/icinga/\$kind.read 2>/dev/null; done
      [ \$(cat $WORK/icinga/*.read | cut -f1 | sort -u |
        grep -c -x -E '$services|hostcheck-live|hostcheck-refused') = 13 ] && break
      sleep 0.1
    done
    kill \$!; wait \$!"
  first() {  # file host: the first result written for the host: name, state, [seconds,] output, perfdata
    awk -F'\t' -v h="$2" '$1 == h { print; exit }' "$WORK/icinga/$1.read"
  }
  # host|state|output|performance data, each a regular expression.
  while IFS='|' read -r host state output perfdata; do
    [ -n "$host" ] || continue
    IFS=$'\t' read -r _ got_state _ got_output got_perfdata <<<"$(first service "$host")"
    check "icinga: $host: state" "$state" "$got_state"
    check "icinga: $host: output" yes "$([[ $got_output =~ ^$output$ ]] && echo yes)"
    check "icinga: $host: performance data" yes "$([[ $got_perfdata =~ ^$perfdata$ ]] && echo yes)"
    [[ $got_output =~ ^$output$ && $got_perfdata =~ ^$perfdata$ ]] || echo "  read: $got_output | $got_perfdata"
  done <<'EOF_TABLE'
live|OK|NETCHK OK - ::1 answered: rta 0\.[0-9]{3} ms, lost 0%|rta=0\.[0-9]+ms;200(\.0+)?;500(\.0+)?;0; pl=0%;40;80;0;100 rtmax=0\.[0-9]+ms;;;0; rtmin=0\.[0-9]+ms;;;0;
slow|WARNING|NETCHK WARNING - 127\.0\.0\.1 answered: rta 3[0-9]{2}\.[0-9]{3} ms, lost 0%|rta=3[0-9]{2}\.[0-9]+ms;200(\.0+)?;500(\.0+)?;0; pl=0%;40;80;0;100 rtmax=.*
lossy|WARNING|NETCHK WARNING - fd00::2 answered: rta 0\.[0-9]{3} ms, lost 60%|rta=0\.[0-9]+ms;200(\.0+)?;500(\.0+)?;0; pl=60%;40;80;0;100 .*
silent|CRITICAL|NETCHK CRITICAL - 127\.0\.0\.2 did not answer: 5 requests, no reply|pl=100%;40;80;0;100
rejected|CRITICAL|NETCHK CRITICAL - 127\.0\.0\.3 is unreachable, as 127\.0\.0\.[0-9]+ reported|pl=100%;40;80;0;100
blackholed|CRITICAL|NETCHK CRITICAL - 198\.51\.100\.1 is unreachable, as this machine's routes say|pl=100%;40;80;0;100
nxdomain|CRITICAL|NETCHK CRITICAL - nonexistent\.test: no such host|
dnsfail|CRITICAL|NETCHK CRITICAL - x\.down\.test: the name server failed, or did not answer in time; try again|
refused|UNKNOWN|NETCHK UNKNOWN - 127\.0\.0\.4: this machine refused to send the request \(a firewall rule or a prohibit route\)|
patient|CRITICAL|NETCHK CRITICAL - 127\.0\.0\.5 did not answer: 5 requests, no reply|pl=100%;40;80;0;100
voice|OK|NETCHK OK - ::1 answered: rta 0\.[0-9]{3} ms, lost 0%, jitter 0\.[0-9]{3} ms, MOS 4\.40[0-9], score 92\.9[0-9]{2}|rta=0\.[0-9]+ms;;;0; pl=0%;;;0;100 rtmax=0\.[0-9]+ms;;;0; rtmin=0\.[0-9]+ms;;;0; jitter_avg=0\.[0-9]+ms;40(\.0+)?;50(\.0+)?;0; jitter_max=0\.[0-9]+ms;;;0; jitter_min=0\.[0-9]+ms;;;0; mos=4\.40[0-9];4\.000:;3\.500:;0;5 score=92\.9[0-9]+;80\.000:;70\.000:;0;100
EOF_TABLE
  check_between "icinga: patient: waited out its critical round trips, past the command's own timeout" 14 20 \
    "$(first service patient | cut -f3)"
  check "icinga: a host check of a live host: UP" UP "$(first host hostcheck-live | cut -f2)"
  check "icinga: a host check UNKNOWN for a local fault: DOWN" DOWN "$(first host hostcheck-refused | cut -f2)"
  # Icinga's own Graphite writer takes every check's performance data: each value measured, none left out as U.
  check "icinga: the Graphite writer was connected" yes \
    "$(grep -q 'GraphiteWriter.*[Ff]inished reconnecting\|GraphiteWriter.*onnected' "$WORK/icinga/icinga2.log" && echo yes)"
  check "icinga: the Graphite writer took every check's performance data" "" \
    "$(grep -h 'GraphiteWriter.*Ignoring invalid perfdata' "$WORK/icinga/icinga2.log" | head -3)"
  check "icinga killed no check" "" \
    "$(grep -i -h 'timeout exceeded\|terminated by signal' "$WORK/icinga/icinga2.log" "$WORK/icinga/daemon.log")"
fi

# The Icinga Template Library's own "icmp" CheckCommand, unchanged but for its
# command (the shipped netchk-icmp), beside the same CheckCommand running
# check_icmp, for the same hosts and every icmp_* variable set: the same
# states. 127.0.0.20 and .21 are silent (dropped on the way in); "tight" warns
# from a round trip of a microsecond. Hosts of one family: check_icmp takes no other.
if part itl; then
  CHECK_ICMP=/usr/lib/nagios/plugins/check_icmp
  [ -x $CHECK_ICMP ] || skip "needs check_icmp (monitoring-plugins-basic), which check_netchk is held against"
  [ -e /usr/share/icinga2/include/plugins ] || skip "needs the Icinga Template Library (icinga2-common)"
  mkdir -p "$WORK/itl/perf"
  cat >"$WORK/itl/icinga2.conf" <<EOF_CONF
include <itl>
const PluginDir = "${CHECK_ICMP%/*}"
include <plugins>
include "$EXAMPLES/netchk-icmp.conf"
object CheckerComponent "checker" { }
object FileLogger "log" { path = "$WORK/itl/icinga2.log"; severity = "information" }
object PerfdataWriter "perfdata" {
  service_perfdata_path = "$WORK/itl/perf/service"
  service_temp_path = "$WORK/itl/perf/service.tmp"
  host_perfdata_path = "$WORK/itl/perf/host"
  host_temp_path = "$WORK/itl/perf/host.tmp"
  service_format_template = "\$host.name\$\t\$service.name\$\t\$service.state\$\t\$service.output\$"
  rotation_interval = 1s
}
object CheckCommand "up" { command = [ "/bin/true" ] }
template Host "target" {
  check_command = "up"; enable_active_checks = false
  vars.icmp_source = "127.0.0.1"
  vars.icmp_packets = 5
  vars.icmp_packet_interval = "80ms"
  vars.icmp_target_interval = "0"
  vars.icmp_data_bytes = 68
  vars.icmp_timeout = 10
  vars.icmp_ttl = 64
}
object Host "one" { import "target"; address = "127.0.0.1" }
object Host "pair" { import "target"; vars.icmp_address = [ "127.0.0.1", "127.0.0.2" ] }
object Host "half" { import "target"; vars.icmp_address = [ "127.0.0.1", "127.0.0.20" ] }
object Host "half-alive" { import "target"; vars.icmp_address = [ "127.0.0.1", "127.0.0.20" ]; vars.icmp_hosts_alive = 1 }
object Host "silent" { import "target"; vars.icmp_address = [ "127.0.0.20", "127.0.0.21" ]; vars.icmp_hosts_alive = 1 }
object Host "tight" { import "target"; address = "127.0.0.1"; vars.icmp_wrta = "1us" }
apply Service "by-check_icmp" {
  check_command = "icmp"; check_interval = 1s; max_check_attempts = 1
  assign where "target" in host.templates
}
apply Service "by-check_netchk" {
  check_command = "netchk-icmp"; check_interval = 1s; max_check_attempts = 1
  assign where "target" in host.templates
}
EOF_CONF
  chmod -R a+rX "$WORK"
  unshare -n -m sh -c "ip link set lo up
    for d in /var/cache/icinga2 /var/lib/icinga2 /var/log/icinga2 /run/icinga2; do
      mkdir -p \$d; mount -t tmpfs icinga \$d; done
    nft add table ip t; nft add chain ip t in '{ type filter hook input priority 0; }'
    nft add rule ip t in ip daddr { 127.0.0.20, 127.0.0.21 } icmp type echo-request drop
    $ICINGA2 daemon -c $WORK/itl/icinga2.conf -DRunAsUser=root -DRunAsGroup=root >$WORK/itl/daemon.log 2>&1 &
    for i in \$(seq 600); do
      cat $WORK/itl/perf/service.* >$WORK/itl/service.read 2>/dev/null
      [ \$(cut -f1,2 $WORK/itl/service.read | sort -u | wc -l) -ge 12 ] && break
      sleep 0.1
    done
    kill \$!; wait \$!"
  state_of() {  # host service: the first state written
    awk -F'\t' -v h="$1" -v s="$2" '$1 == h && $2 == s { print $3; exit }' "$WORK/itl/service.read"
  }
  while IFS='|' read -r host state; do
    [ -n "$host" ] || continue
    check "itl: $host: check_netchk's state, as check_icmp's" "$state $state" \
      "$(state_of "$host" by-check_netchk) $(state_of "$host" by-check_icmp)"
  done <<'EOF_TABLE'
one|OK
pair|OK
half|CRITICAL
half-alive|OK
silent|CRITICAL
tight|WARNING
EOF_TABLE
fi

# Past one monitoring server: a master and a satellite, two Icinga 2 daemons in
# network namespaces of their own joined by a veth pair (10.99.0.1 and .2), one
# zone each, their API on those addresses with certificates of a CA the test
# makes. The master schedules each check; the satellite runs check_netchk by
# command_endpoint against hosts only it can reach (the master's own IPv4
# echo replies are off, so its 127.0.0.1 would be silent), and every state,
# line and performance datum arrives at the master's perfdata writer:
# far-live answers, far-silent's requests are dropped on the satellite's way
# in, far-refused's on its way out (that machine's fault: UNKNOWN).
if part zones; then
  Z=$WORK/zones
  mkdir -p "$Z/master" "$Z/satellite" "$Z/pki"
  chmod 1777 "$Z/pki"  # the pki commands write as Icinga's own user
  unshare -m sh -c "mount -t tmpfs pki /var/lib/icinga2
    $ICINGA2 pki new-ca >/dev/null 2>&1 || exit 1
    cp /var/lib/icinga2/ca/ca.crt $Z/pki/
    for cn in master satellite; do
      $ICINGA2 pki new-cert --cn \$cn --key $Z/pki/\$cn.key --csr $Z/pki/\$cn.csr >/dev/null 2>&1 || exit 1
      $ICINGA2 pki sign-csr --csr $Z/pki/\$cn.csr --cert $Z/pki/\$cn.crt >/dev/null 2>&1 || exit 1
    done" || { echo "FAIL: icinga2 pki could not make the certificates"; exit 1; }
  for cn in master satellite; do
    address=10.99.0.1; [ $cn = satellite ] && address=10.99.0.2
    cat >"$Z/$cn/icinga2.conf" <<EOF_CONF
const NodeName = "$cn"
include "$EXAMPLES/netchk.conf"
object Endpoint "master" { host = "10.99.0.1" }
object Endpoint "satellite" { host = "10.99.0.2" }
object Zone "master" { endpoints = [ "master" ] }
object Zone "satellite" { endpoints = [ "satellite" ]; parent = "master" }
object ApiListener "api" { bind_host = "$address"; accept_commands = true }
object FileLogger "log" { path = "$Z/$cn/icinga2.log"; severity = "information" }
EOF_CONF
  done
  cat >>"$Z/master/icinga2.conf" <<EOF_CONF
object CheckerComponent "checker" { }
object PerfdataWriter "perfdata" {
  service_perfdata_path = "$Z/master/service"
  service_temp_path = "$Z/master/service.tmp"
  host_perfdata_path = "$Z/master/host"
  host_temp_path = "$Z/master/host.tmp"
  service_format_template = "\$host.name\$\t\$service.state\$\t\$service.output\$\t\$service.perfdata\$"
  rotation_interval = 1s
}
object CheckCommand "up" { command = [ "/bin/true" ] }
template Host "far" { check_command = "up"; enable_active_checks = false; zone = "master" }
object Host "far-live" { import "far"; address = "127.0.0.1" }
object Host "far-silent" { import "far"; address = "127.0.0.2" }
object Host "far-refused" { import "far"; address = "127.0.0.4" }
apply Service "icmp" {
  check_command = "netchk"; command_endpoint = "satellite"; zone = "master"
  check_interval = 1s; max_check_attempts = 1
  assign where "far" in host.templates
}
EOF_CONF
  chmod -R a+rX "$Z"
  unshare -n sleep 600 & master_ns=$!
  unshare -n sleep 600 & satellite_ns=$!
  for i in $(seq 100); do
    [ "$(readlink /proc/$master_ns/ns/net)" != "$(readlink /proc/$$/ns/net)" ] &&
      [ "$(readlink /proc/$satellite_ns/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && break
    sleep 0.05
  done
  ip link add zm type veth peer name zs
  ip link set zm netns $master_ns; ip link set zs netns $satellite_ns
  nsenter -t $master_ns -n sh -c "ip link set lo up; ip addr add 10.99.0.1/24 dev zm; ip link set zm up
    sysctl -q -w net.ipv4.icmp_echo_ignore_all=1"
  nsenter -t $satellite_ns -n sh -c "ip link set lo up; ip addr add 10.99.0.2/24 dev zs; ip link set zs up
    nft add table ip t
    nft add chain ip t in '{ type filter hook input priority 0; }'
    nft add rule ip t in ip daddr 127.0.0.2 icmp type echo-request drop
    nft add chain ip t out '{ type filter hook output priority 0; }'
    nft add rule ip t out ip daddr 127.0.0.4 icmp type echo-request drop"
  daemons=""
  for cn in master satellite; do
    ns=$master_ns; [ $cn = satellite ] && ns=$satellite_ns
    nsenter -t $ns -n unshare -m sh -c "for d in /var/cache/icinga2 /var/lib/icinga2 /var/log/icinga2 /run/icinga2; do
        mkdir -p \$d; mount -t tmpfs icinga \$d; done
      mkdir /var/lib/icinga2/certs; cp $Z/pki/$cn.crt $Z/pki/$cn.key $Z/pki/ca.crt /var/lib/icinga2/certs/
      exec $ICINGA2 daemon -c $Z/$cn/icinga2.conf -DRunAsUser=root -DRunAsGroup=root" >"$Z/$cn/daemon.log" 2>&1 &
    daemons="$daemons $!"
  done
  # Until every service has a result at the master: two minutes at most.
  for i in $(seq 1200); do
    cat "$Z"/master/service.* >"$Z/service.read" 2>/dev/null
    [ "$(cut -f1 "$Z/service.read" | sort -u | grep -c '^far-')" = 3 ] && break
    sleep 0.1
  done
  kill $daemons $master_ns $satellite_ns 2>/dev/null; wait $daemons $master_ns $satellite_ns 2>/dev/null
  while IFS='|' read -r host state output perfdata; do
    [ -n "$host" ] || continue
    IFS=$'\t' read -r _ got_state got_output got_perfdata <<<"$(awk -F'\t' -v h="$host" '$1 == h { print; exit }' "$Z/service.read")"
    check "zones: $host, run by the satellite: state at the master" "$state" "$got_state"
    check "zones: $host: output at the master" yes "$([[ $got_output =~ ^$output$ ]] && echo yes)"
    check "zones: $host: performance data at the master" yes "$([[ $got_perfdata =~ ^$perfdata$ ]] && echo yes)"
  done <<'EOF_TABLE'
far-live|OK|NETCHK OK - 127\.0\.0\.1 answered: rta 0\.[0-9]{3} ms, lost 0%|rta=0\.[0-9]+ms;200\.000;500\.000;0; pl=0%;40;80;0;100 rtmax=0\.[0-9]+ms;;;0; rtmin=0\.[0-9]+ms;;;0;
far-silent|CRITICAL|NETCHK CRITICAL - 127\.0\.0\.2 did not answer: 5 requests, no reply|pl=100%;40;80;0;100
far-refused|UNKNOWN|NETCHK UNKNOWN - 127\.0\.0\.4: this machine refused to send the request \(a firewall rule or a prohibit route\)|
EOF_TABLE
fi

if part examples; then
  # The examples run the plugin where it was installed, and hand it each option.
  for conf in netchk.conf netchk-icmp.conf; do
    check "the CheckCommand of $conf runs the plugin where it was installed" yes \
      "$(grep -qF "command = [ \"$PREFIX/bin/check_netchk\" ]" "$EXAMPLES/$conf" && echo yes)"
  done
  check "the Nagios command runs the plugin where it was installed, each macro quoted" yes \
    "$(grep -qxF "    command_line    $PREFIX/bin/check_netchk -H '\$HOSTADDRESS\$' -w '\$ARG1\$' -c '\$ARG2\$' -t '\$ARG3\$'" \
      "$EXAMPLES/netchk.cfg" && echo yes)"

  # The Nagios command as Nagios runs it: each macro put in as it stands, the
  # line handed to a shell. A hostile address stays one argument and runs
  # nothing (looked up in the hosts file alone: no name server is asked).
  line=$(sed -n 's/^ *command_line *//p' "$EXAMPLES/netchk.cfg")
  hostile="127.0.0.1;touch $WORK/ran;\$(touch $WORK/ran)"
  line=${line//'$HOSTADDRESS$'/$hostile}
  line=${line//'$ARG1$'/200.0,40%}
  line=${line//'$ARG2$'/500.0,80%}
  line=${line//'$ARG3$'/2}
  printf '%s\n' "$line" >"$WORK/nagios.sh"
  printf 'hosts: files\n' >"$WORK/files.nsswitch.conf"
  split "$(unshare -n -m sh -c "mount --bind $WORK/files.nsswitch.conf /etc/nsswitch.conf; $TIMED sh $WORK/nagios.sh")"
  check "the Nagios command with a hostile address: one host text, nothing run" \
    "2|NETCHK CRITICAL - 127.0.0.1;touch $WORK/ran;\$(touch $WORK/ran): no such host|no" \
    "$rc|$out|$([ -e "$WORK/ran" ] && echo yes || echo no)"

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
fi

finish

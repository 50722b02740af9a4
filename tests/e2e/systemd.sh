#!/bin/bash
# The shipped systemd units as a user starts them: the Debian package
# installed in a Debian root, booted by a real systemd in a container with a
# network of its own, and each unit started there. The wait unit must end
# active for a host that answers and keep waiting for a silent one; the backup
# example must run its job for a host that answers and skip it for a silent
# one; neither may run anything as root, and each must score at most 2.0 in
# systemd-analyze security. A system call filter that kills netchk, or a
# setting that keeps it from its socket, shows as a live host never answering.
# Arguments: netchk, the build folder, the source folder.
. "$(dirname "$0")/lib.sh"
BUILD=${2:?build folder}
SOURCE=${3:?source folder}
[ "$(id -u)" = 0 ] || skip "needs root to boot a container"
need_command podman runc cpack dpkg-deb systemd-analyze
DEBIAN_ROOT=$SOURCE/build/debian-root
[ -x "$DEBIAN_ROOT/sbin/init" ] || skip "needs the Debian root that scripts/install-deps makes in build/debian-root"

# The package, installed into a copy of the root as dpkg installs it, its
# post-install script included; the units where an administrator puts them.
(cd "$BUILD" && cpack -G DEB -B "$WORK/pkg") >"$WORK/cpack.log" 2>&1 || { cat "$WORK/cpack.log"; exit 1; }
root=$WORK/root
cp -a "$DEBIAN_ROOT" "$root"
cp "$WORK"/pkg/netchk_*.deb "$root/tmp/netchk.deb"
chroot "$root" dpkg -i /tmp/netchk.deb >"$WORK/dpkg.log" 2>&1 || { cat "$WORK/dpkg.log"; exit 1; }
examples=$root/usr/share/doc/netchk/examples
cp "$examples/netchk-wait@.service" "$examples/backup-when-db-answers.service" "$root/etc/systemd/system/"
# The backup job: a stand-in that says it ran, as whichever user runs it.
printf '#!/bin/sh\necho "backup of $1 ran as $(id -u)"\n' >"$root/usr/local/bin/backup-to"
chmod 755 "$root/usr/local/bin/backup-to"
printf '127.0.0.1 localhost\n' >"$root/etc/hosts"

# Each unit's exposure, as systemd-analyze scores the file shipped.
for unit in netchk-wait@.service backup-when-db-answers.service; do
  score=$(systemd-analyze security --offline=yes --root="$root" "/etc/systemd/system/$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  check_between "$unit: exposure" 0 2.0 "${score:-99}"
done

# podman's state stays in this folder. Here the runtime must be runc (crun's
# setrlimit is refused), and the container's limits the ones podman itself
# runs with: it lowers its process limit to 32768 before it starts the runtime.
nproc=$(ulimit -Hu); [ "$nproc" = unlimited ] || [ "$nproc" -gt 32768 ] && nproc=32768
cat >"$WORK/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$(ulimit -Hn):$(ulimit -Hn)", "nproc=$nproc:$nproc"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
EOF
export CONTAINERS_CONF=$WORK/containers.conf
pod() { podman --root "$WORK/storage" --runroot "$WORK/run" --storage-driver vfs "$@"; }
name=netchk-systemd-$$
trap 'pod rm -f -t 0 "$name" >/dev/null 2>&1; [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"' EXIT
pod run -d --name "$name" --privileged --systemd=always --network none --no-hosts --rootfs "$root" /sbin/init \
  >"$WORK/podman.log" 2>&1 || { cat "$WORK/podman.log"; exit 1; }
in_box() { pod exec "$name" sh -c "$1"; }
for i in $(seq 600); do
  state=$(in_box "systemctl is-system-running" 2>/dev/null)
  case $state in running | degraded) break ;; esac
  sleep 0.1
done
check "systemd has booted" yes "$(case $state in running | degraded) echo yes ;; esac)"

# 127.0.0.1 answers; ::1 stays silent.
in_box "echo 1 >/proc/sys/net/ipv6/icmp/echo_ignore_all"
journal() { in_box "journalctl -q -o cat -u '$1'"; }

# The wait unit: active once the host answers; still waiting for a silent one
# after a whole run of netchk (five two-second attempts and the second's pause).
# The backup example: its job runs for a host that answers, as no root, and is
# skipped for a silent one, leaving the unit inactive, not failed. The silent
# cases run at once.
in_box "systemctl start --no-block 'netchk-wait@::1.service'"
check "wait: a live host: started" 0 "$(in_box "timeout 60 systemctl start netchk-wait@127.0.0.1.service"; echo $?)"
check "wait: a live host: active" active "$(in_box "systemctl is-active netchk-wait@127.0.0.1.service")"
printf '127.0.0.1 localhost\n127.0.0.1 db.example.org\n' >"$root/etc/hosts"
in_box "timeout 60 systemctl start backup-when-db-answers.service"
ran=$(journal backup-when-db-answers.service | grep 'backup of db.example.org ran')
check "backup: a live host: the job ran" yes "$([ -n "$ran" ] && echo yes)"
check "backup: a live host: not as root" "" "$(echo "$ran" | grep ' ran as 0$')"
printf '127.0.0.1 localhost\n::1 db.example.org\n' >"$root/etc/hosts"
in_box "systemctl start --no-block backup-when-db-answers.service"
sleep 12
check "wait: a silent host: still waiting" activating "$(in_box "systemctl is-active 'netchk-wait@::1.service'")"
check "wait: a silent host: netchk never killed" "" "$(journal 'netchk-wait@::1.service' | grep -i -e 'bad system call' -e 'killed')"
check "wait: runs as no root" yes "$(in_box "pid=\$(systemctl show -P MainPID 'netchk-wait@::1.service')
  awk '/^Uid:/ { print (\$2 != 0 && \$3 != 0 && \$4 != 0) ? \"yes\" : \"no\" }' /proc/\$pid/status")"
# The silent backup's condition has had its ten seconds by now, or soon will.
for i in $(seq 300); do
  [ "$(in_box "systemctl show -P ActiveState backup-when-db-answers.service")" != activating ] && break
  sleep 0.1
done
check "backup: a silent host: the job did not run again" 1 \
  "$(journal backup-when-db-answers.service | grep -c 'backup of db.example.org ran')"
check "backup: a silent host: skipped, not failed" "inactive|success" \
  "$(in_box "systemctl show -P ActiveState backup-when-db-answers.service")|$(in_box "systemctl show -P Result backup-when-db-answers.service")"

# Root kept to CAP_NET_RAW alone, with the range closed as a new network
# leaves it: in a unit's bounding set, and in a container started with
# --cap-drop ALL --cap-add NET_RAW. Each answers by its raw socket.
printf '[Service]\nType=oneshot\nCapabilityBoundingSet=CAP_NET_RAW\nExecStart=/usr/bin/netchk 127.0.0.1 2\n' \
  >"$root/etc/systemd/system/netchk-net-raw.service"
in_box "systemctl daemon-reload; timeout 60 systemctl start netchk-net-raw.service"
check "a unit whose bounding set is CAP_NET_RAW alone: answers" "Have 127.0.0.1 ok|success" \
  "$(journal netchk-net-raw.service | grep Have)|$(in_box "systemctl show -P Result netchk-net-raw.service")"
check "a container with CAP_NET_RAW alone: answers" "Have 127.0.0.1 ok|0" \
  "$(pod run --rm --cap-drop ALL --cap-add NET_RAW --network none --no-hosts --rootfs "$root" \
    sh -c '/usr/bin/netchk 127.0.0.1 2; echo "|$?"' 2>&1 | tr -d '\n')"

# A start without the capability, and ping_group_range closed as in a fresh
# network: netchk is not permitted (251), a fault of this machine. The backup
# unit fails, visibly, rather than skip its job for ever; the wait unit fails
# at once rather than wait out its time.
for unit in netchk-wait@.service backup-when-db-answers.service; do
  bare=${unit/.service/-bare.service}; bare=${bare/@-bare/-bare@}
  cp "$root/etc/systemd/system/$unit" "$root/etc/systemd/system/$bare"
  mkdir -p "$root/etc/systemd/system/$bare.d"
  printf '[Service]\nAmbientCapabilities=\nCapabilityBoundingSet=\n' >"$root/etc/systemd/system/$bare.d/bare.conf"
done
in_box "systemctl daemon-reload; sysctl -q -w net.ipv4.ping_group_range='1 0'"
printf '127.0.0.1 localhost\n127.0.0.1 db.example.org\n' >"$root/etc/hosts"
in_box "timeout 60 systemctl start backup-when-db-answers-bare.service"
check "backup without the capability: failed, not skipped" "failed|exit-code" \
  "$(in_box "systemctl show -P ActiveState backup-when-db-answers-bare.service")|$(in_box "systemctl show -P Result backup-when-db-answers-bare.service")"
check "backup without the capability: the job did not run" 0 \
  "$(journal backup-when-db-answers-bare.service | grep -c 'ran as')"
start=$SECONDS
in_box "timeout 60 systemctl start netchk-wait-bare@127.0.0.1.service"
check "wait without the capability: failed" failed "$(in_box "systemctl is-active netchk-wait-bare@127.0.0.1.service")"
check_between "wait without the capability: at once, not at its time-out" 0 30 $((SECONDS - start))

finish

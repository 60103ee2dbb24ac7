#!/usr/bin/env bash
# Installs the Debian package on a clean Debian 12 root, as a technician would on a lab computer,
# and checks that the package made the `orvessa` system user and its folders, enabled the input
# guard's socket and the student service (whose unit systemd accepts) and the session agent's
# user unit for every user with its autostart entry; that the installed guard refuses every uid
# but that user's; that the installed student starts headless and answers the installed
# teacher's ping; that the installed service, run as `orvessa`, and an installed agent, run as a
# second user on a virtual display, answer the teacher's ping and show its lock, while that user
# can neither read nor change the service's state; and what `apt remove` and `apt purge` leave.
#   bash scripts/build-deb.sh && bash scripts/test-deb-install.sh [PACKAGE.deb]
# Runs as root (debootstrap, chroot and namespaces need it) and apart from the test suite: the
# first run builds the root with debootstrap and takes 4-5 minutes here (most of it
# downloading); later runs unpack the copy kept in build-deb/install-test/, with the packages
# downloaded before, and take about 2 minutes on a busy machine. Delete that folder to start
# afresh. The Debian mirror is the one this machine's apt sources name for bookworm main. Exits 0
# when every check holds, 1 with a message saying what went wrong.
set -euo pipefail

fail() { echo "test-deb-install: FAILED: $*" >&2; exit 1; }

project=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || fail "run as root: debootstrap, chroot and network namespaces need it"
package=${1:-$(ls -t "$project"/build-deb/orvessa-student_*.deb 2>/dev/null | head -1)}
[ -n "$package" ] && [ -f "$package" ] ||
  fail "no package${1:+ at $1}: build one with scripts/build-deb.sh"
package=$(realpath "$package")
for tool in debootstrap unshare ip; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/setup.sh"
done

# The mounts of the chroot live in a mount namespace of their own, so none of them outlives the
# test or shows on the machine, even when the test is killed.
if [ -z "${ORVESSA_DEB_TEST_NAMESPACE:-}" ]; then
  ORVESSA_DEB_TEST_NAMESPACE=1 exec unshare --mount --propagation private -- bash "$0" "$package"
fi

# apt's own reading of /etc/apt/sources.list and sources.list.d (one-line and deb822 entries).
mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Release: bookworm' 'Component: main' \
           'Target-Of: deb' 'Identifier: Packages' | head -1)
[ -n "$mirror" ] ||
  fail "this machine's apt sources have no 'bookworm main' entry to take the Debian mirror from"

cache="$project/build-deb/install-test"
pristine="$cache/bookworm-minbase.tar.gz"
archives="$cache/archives"
mkdir -p "$archives"
work=$(mktemp -d "${TMPDIR:-/var/tmp}/orvessa-deb-install.XXXXXX")
root="$work/root"
mkdir "$root"

guard=
cleanup() {
  if [ -n "$guard" ]; then kill "$guard" 2>/dev/null || true; wait "$guard" 2>/dev/null || true; fi
  for mounted in dev sys proc; do
    if mountpoint -q "$root/$mounted"; then umount -l "$root/$mounted"; fi
  done
  # Never delete through a mount that is still in place (the machine's /dev behind a bind).
  if findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "test-deb-install: left $work in place: something is still mounted under it" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT

started=$SECONDS
if [ -f "$pristine" ]; then
  echo "== unpacking the cached Debian 12 root"
  tar -xzf "$pristine" --numeric-owner -C "$root"
else
  # systemd is on every lab computer, and the unit's checks below need it.
  echo "== building a Debian 12 root with debootstrap from $mirror"
  debootstrap --variant=minbase --include=systemd bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log" >&2; fail "debootstrap could not build the root"; }
  tar -czf "$pristine.part" --numeric-owner -C "$root" . && mv "$pristine.part" "$pristine"
fi
echo "   root ready after $((SECONDS - started)) s"

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

cp /etc/resolv.conf "$root/etc/resolv.conf"
# Packages must not start their daemons in here: avahi-daemon would run on this machine's network.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
# Packages downloaded by an earlier run are reused, and this run's are kept for the next.
cp "$archives"/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true
cp "$package" "$root/tmp/"
deb_name=$(basename "$package")

echo "== apt-get install ./$deb_name"
in_root apt-get update -qq >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; fail "apt-get update inside the root failed"; }
in_root sh -c "cd /tmp && DEBIAN_FRONTEND=noninteractive apt-get install -y ./$deb_name" \
  >"$work/apt.log" 2>&1 || { tail -30 "$work/apt.log" >&2; fail "the package did not install"; }
cp "$root"/var/cache/apt/archives/*.deb "$archives/" 2>/dev/null || true
echo "   installed with $(grep -c '^Setting up ' "$work/apt.log") packages, its dependencies included"

echo "== the installed files"
expected=(/usr/bin/orvessa-student /usr/bin/orvessa-studentd /usr/bin/orvessa-teacher
  /usr/share/applications/org.orvessa.Student.desktop
  /usr/share/icons/hicolor/scalable/apps/org.orvessa.Student.svg
  /usr/share/icons/hicolor/48x48/apps/org.orvessa.Student.png
  /usr/lib/systemd/user/org.orvessa.Student.service
  /etc/xdg/autostart/org.orvessa.Student.desktop
  /usr/libexec/orvessa/orvessa-input-guard
  /usr/lib/systemd/system/orvessa-input-guard.socket
  /usr/lib/systemd/system/orvessa-input-guard.service
  /usr/lib/systemd/system/orvessa-studentd.service
  /usr/lib/sysusers.d/orvessa.conf
  /usr/lib/tmpfiles.d/orvessa.conf
  /usr/share/polkit-1/rules.d/50-orvessa.rules)
listed=$(in_root dpkg -L orvessa-student)
for file in "${expected[@]}"; do
  grep -qx "$file" <<<"$listed" || fail "the package does not list $file"
done
while read -r file; do
  [ -e "$root$file" ] || fail "the package lists $file but it is not on disk"
done <<<"$listed"
grep -qx 'ExecStart=/usr/bin/orvessa-student' "$root/usr/lib/systemd/user/org.orvessa.Student.service" ||
  fail "the user unit does not start /usr/bin/orvessa-student"
grep -qx 'Exec=/usr/bin/orvessa-student' "$root/usr/share/applications/org.orvessa.Student.desktop" ||
  fail "the desktop entry does not run /usr/bin/orvessa-student"
service_unit="$root/usr/lib/systemd/system/orvessa-studentd.service"
grep -qx 'ExecStart=/usr/bin/orvessa-studentd' "$service_unit" ||
  fail "the service unit does not start /usr/bin/orvessa-studentd"
# Never the logged-in user, never root; its state its own; back after any kill.
for line in User=orvessa StateDirectory=orvessa StateDirectoryMode=0700 Restart=always \
            NoNewPrivileges=yes ProtectSystem=strict; do
  grep -qx "$line" "$service_unit" || fail "the service unit lacks $line"
done
# The autostart entry only asks systemd for the agent's unit (never runs the program beside it),
# is skipped once the program is gone, and is a conffile: a technician's change to it stays.
autostart="$root/etc/xdg/autostart/org.orvessa.Student.desktop"
grep -qx 'TryExec=/usr/bin/orvessa-student' "$autostart" ||
  fail "the autostart entry is not tied to /usr/bin/orvessa-student"
grep -q '^Exec=sh -c ".*systemctl --user start org.orvessa.Student.service' "$autostart" ||
  fail "the autostart entry does not start the agent's unit: $(grep '^Exec=' "$autostart")"
in_root dpkg-query -W -f='${Conffiles}\n' orvessa-student | grep -q ' /etc/xdg/autostart/org.orvessa.Student.desktop ' ||
  fail "the autostart entry is not a conffile"
# Qt draws an icon theme's SVG icons only with its SVG icon plugin, which the package brings.
ls "$root"/usr/lib/*/qt6/plugins/iconengines/libqsvgicon.so >/dev/null 2>&1 ||
  fail "Qt's SVG icon plugin is not installed with the package"
echo "   ${#expected[@]} files in place, Qt's SVG icon plugin with them, the autostart entry a conffile"

echo "== the system user, its folders and the input guard's socket"
# name:password:uid:gid:gecos:home:shell
IFS=: read -r _ _ service_uid service_gid _ service_home service_shell \
  <<<"$(in_root getent passwd orvessa || true)"
[ -n "$service_uid" ] || fail "the package did not make the user orvessa"
[ "$(in_root getent group orvessa | cut -d: -f3)" = "$service_gid" ] ||
  fail "the user orvessa's group is not the group orvessa"
[ "$service_uid" -lt 1000 ] || fail "orvessa is not a system user (uid $service_uid)"
[ "$service_shell" = /usr/sbin/nologin ] || fail "orvessa has the login shell $service_shell"
[ "$service_home" = /var/lib/orvessa ] || fail "orvessa's home is $service_home, not /var/lib/orvessa"
# By number: this machine's names for the root's ids may differ.
[ "$(stat -c '%a %u %g' "$root/var/lib/orvessa")" = "700 $service_uid $service_gid" ] ||
  fail "/var/lib/orvessa is $(stat -c '%a %u %g' "$root/var/lib/orvessa"), not 700 orvessa orvessa"
# The service (group orvessa) makes its agent socket there; the sticky bit keeps it off the rest.
[ "$(stat -c '%a %u %g' "$root/run/orvessa")" = "1775 0 $service_gid" ] ||
  fail "/run/orvessa is $(stat -c '%a %u %g' "$root/run/orvessa"), not 1775 root orvessa"
wanted="$root/etc/systemd/system/sockets.target.wants/orvessa-input-guard.socket"
[[ "$(readlink "$wanted")" == */lib/systemd/system/orvessa-input-guard.socket ]] ||
  fail "the guard's socket is not enabled ($wanted: $(readlink "$wanted" || echo missing))"
[ "$(in_root systemctl is-enabled orvessa-input-guard.socket 2>&1)" = enabled ] ||
  fail "systemctl does not report the guard's socket enabled"
# The service is enabled, not started: no systemd runs in here (and policy-rc.d refuses).
wanted="$root/etc/systemd/system/multi-user.target.wants/orvessa-studentd.service"
[[ "$(readlink "$wanted")" == */lib/systemd/system/orvessa-studentd.service ]] ||
  fail "the student service is not enabled ($wanted: $(readlink "$wanted" || echo missing))"
[ "$(in_root systemctl is-enabled orvessa-studentd.service 2>&1)" = enabled ] ||
  fail "systemctl does not report the student service enabled"
in_root systemd-analyze verify orvessa-studentd.service >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze does not accept the service unit"; }
echo "   orvessa (uid $service_uid, no login), /var/lib/orvessa 700, /run/orvessa 1775," \
  "socket and service enabled"

echo "== the installed guard serves orvessa alone"
# Started by hand on a socket of its own (no systemd runs in here) and over an empty device
# folder, so it holds nothing of this machine's. A client of each uid asks it to grab; the
# clients run outside the root, so its folder is opened for them to reach the socket.
chmod 755 "$work"
mkdir "$root/tmp/no-devices"
in_root /usr/libexec/orvessa/orvessa-input-guard --socket /run/orvessa/test.sock \
  --devices /tmp/no-devices >"$work/guard.log" 2>&1 &
guard=$!
for _ in $(seq 50); do [ -S "$root/run/orvessa/test.sock" ] && break; sleep 0.1; done
[ -S "$root/run/orvessa/test.sock" ] || fail "the installed guard did not listen: $(cat "$work/guard.log")"
# Prints the type and code of the guard's answer to a grab (8-byte records, little-endian).
ask_grab() {
  setpriv --reuid="$1" --regid="$2" --clear-groups /usr/bin/python3 - "$root/run/orvessa/test.sock" <<'CLIENT'
import socket, struct, sys
with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
    s.settimeout(5)
    s.connect(sys.argv[1])
    try:
        s.sendall(struct.pack("<BBHi", 1, 1, 0, 0))
    except (BrokenPipeError, ConnectionResetError):
        pass  # a refused peer may be answered and hung up on before it asks: the answer waits
    answer = b""
    while len(answer) < 8:
        part = s.recv(8 - len(answer))
        if not part:
            break
        answer += part
if len(answer) < 8:
    sys.exit("the guard hung up without an answer")
_, kind, code, value = struct.unpack("<BBHi", answer)
print(f"type=0x{kind:02x} code={code} value={value}")
CLIENT
}
answer=$(ask_grab 65534 65534) || fail "no answer to uid 65534: $(cat "$work/guard.log")"
[ "$answer" = "type=0x84 code=1 value=0" ] ||
  fail "the guard did not refuse uid 65534 as not permitted ($answer): $(cat "$work/guard.log")"
grep -q "refused peer .* uid 65534" "$work/guard.log" || fail "the guard did not log the refusal"
answer=$(ask_grab "$service_uid" "$service_gid") || fail "no answer to orvessa: $(cat "$work/guard.log")"
# Served: it grabs, and with no device holds none.
[ "$answer" = "type=0x81 code=0 value=0" ] ||
  fail "the guard did not serve orvessa ($answer): $(cat "$work/guard.log")"
kill "$guard"; wait "$guard" 2>/dev/null || true; guard=
echo "   uid 65534 refused (logged), orvessa served"

echo "== the agent's user unit, enabled for every user"
wanted="$root/etc/systemd/user/graphical-session.target.wants/org.orvessa.Student.service"
[[ "$(readlink "$wanted")" == */lib/systemd/user/org.orvessa.Student.service ]] ||
  fail "the agent's unit is not enabled for every user ($wanted: $(readlink "$wanted" || echo missing))"
[ "$(in_root systemctl --global is-enabled org.orvessa.Student.service 2>&1)" = enabled ] ||
  fail "systemctl does not report the agent's unit enabled for every user"
mkdir -m 700 "$root/run/verify"
in_root XDG_RUNTIME_DIR=/run/verify systemd-analyze --user verify org.orvessa.Student.service ||
  fail "systemd-analyze does not accept the user unit"
# What a systemd desktop makes of the autostart entry: a unit whose command asks systemd for the
# agent's unit, which that desktop has started already, so one agent runs.
mkdir "$root/tmp/generated"
in_root /usr/lib/systemd/user-generators/systemd-xdg-autostart-generator /tmp/generated \
  /tmp/generated /tmp/generated >"$work/generator.log" 2>&1 ||
  { cat "$work/generator.log" >&2; fail "systemd's autostart generator failed"; }
generated="$root/tmp/generated/app-org.orvessa.Student@autostart.service"
[ -f "$generated" ] || fail "systemd's autostart generator made no unit of the entry"
exec_start=$(grep '^ExecStart=' "$generated")
[[ "$exec_start" == *"systemctl --user start org.orvessa.Student.service"* &&
   "$exec_start" != *orvessa-student* ]] ||
  fail "the autostart entry's unit does not only start the agent's unit: $exec_start"
echo "   enabled for every user and verified; the autostart entry's unit starts that one"

echo "== the installed student answers the installed teacher's ping"
port=4580
home=/tmp/orvessa-home
mkdir -p "$root$home"
chown 65534:65534 "$root$home"  # nobody:nogroup
# A network of its own with only loopback: nothing the student or teacher sends leaves it.
unshare --net -- bash -s "$root" "$home" "$port" <<'NAMESPACE' || fail "$(cat "$work/ping.txt" 2>/dev/null)"
set -euo pipefail
root=$1 home=$2 port=$3
ip link set lo up
as_user() {
  chroot --userspec=65534:65534 "$root" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
    HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" "$@"
}
out="$root$home/student.out"
as_user /usr/bin/orvessa-student --headless --port "$port" >"$out" 2>&1 &
student=$!
trap 'kill $student 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q '正在監聽' "$out" && break; sleep 0.1; done
if ! grep -q '正在監聽' "$out"; then
  { echo "the installed student did not start listening:"; cat "$out"; } >"$(dirname "$root")/ping.txt"
  exit 1
fi
if ! reply=$(as_user /usr/bin/orvessa-teacher send "127.0.0.1:$port" ping install-test 2>&1) ||
   ! grep -q 'pong install-test' <<<"$reply"; then
  { echo "no pong from the installed student:"; echo "$reply"; echo "the student printed:"; cat "$out"; } >"$(dirname "$root")/ping.txt"
  exit 1
fi
sed "s/^/   /" <<<"$reply"
NAMESPACE

echo "== the installed service as orvessa and an agent as a second user"
# The second user, an ordinary account with a home, as a student's would be; a virtual X display
# for the session, and xwininfo to find the lock windows on it.
in_root useradd --create-home --shell /bin/bash lab-student >"$work/useradd.log" 2>&1 ||
  { cat "$work/useradd.log" >&2; fail "useradd could not make the second user"; }
student_uid=$(in_root id -u lab-student)
student_gid=$(in_root id -g lab-student)
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends xvfb x11-utils' \
  >"$work/xvfb-apt.log" 2>&1 || { tail -20 "$work/xvfb-apt.log" >&2; fail "apt could not install Xvfb in the root"; }
cp "$root"/var/cache/apt/archives/*.deb "$archives/" 2>/dev/null || true
install -d -m 1777 "$root/tmp/.X11-unix"
install -d -m 700 -o "$student_uid" -g "$student_gid" "$root/run/user/$student_uid"
unshare --net -- bash -s "$root" "$port" "$student_uid" "$student_gid" <<'NAMESPACE' || fail "$(cat "$work/agent.txt" 2>/dev/null)"
set -euo pipefail
root=$1 port=$2 student_uid=$3 student_gid=$4
report="$(dirname "$root")/agent.txt"
ip link set lo up
service_log="$root/var/lib/orvessa/Orvessa-diag.log"
agent_log="$root/home/lab-student/.local/state/orvessa/Orvessa-diag.log"
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; wait 2>/dev/null || true' EXIT
problem() {
  { echo "$1"
    echo "--- service"; tail -20 "$root/tmp/service.out" 2>/dev/null || true
    echo "--- agent"; tail -20 "$root/tmp/agent.out" 2>/dev/null || true
    tail -20 "$agent_log" 2>/dev/null || true; } >"$report"
  exit 1
}
wait_for() {  # wait_for SECONDS COMMAND...
  local tries=$(( $1 * 10 ))
  shift
  for _ in $(seq "$tries"); do "$@" && return 0; sleep 0.1; done
  return 1
}
as_student() {
  chroot --userspec="$student_uid:$student_gid" "$root" /usr/bin/env -i PATH=/usr/bin:/bin \
    LANG=C.UTF-8 HOME=/home/lab-student USER=lab-student DISPLAY=:7 \
    XDG_RUNTIME_DIR="/run/user/$student_uid" SDL_AUDIODRIVER=dummy "$@"
}
# With the service installed, a start without a display is no node of the user's own.
status=0
as_student env -u DISPLAY /usr/bin/orvessa-student >"$root/tmp/no-display.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q 'the student service runs the classroom on this computer' "$root/tmp/no-display.out" ||
  problem "a start without a display did not refuse (status $status): $(cat "$root/tmp/no-display.out")"
chroot "$root" /usr/bin/Xvfb :7 -nolisten tcp -noreset -screen 0 1280x800x24 >"$root/tmp/xvfb.out" 2>&1 &
pids+=($!)
wait_for 20 test -S "$root/tmp/.X11-unix/X7" || problem "Xvfb did not start: $(cat "$root/tmp/xvfb.out")"
# The session's agent first, as at a boot whose login is quicker than the service: it waits for
# the service as its agent instead of becoming a node of the user's own.
as_student /usr/bin/orvessa-student >"$root/tmp/agent.out" 2>&1 &
pids+=($!)
wait_for 30 grep -qs '學生服務未執行或無法連線' "$agent_log" ||
  problem "the agent started before the service did not wait for it"
# As the unit runs it: the user and group orvessa, the state folder systemd names. No logind in a
# chroot: the test-only option admits the second user's processes as one graphical session.
chroot "$root" /usr/bin/setpriv --reuid=orvessa --regid=orvessa --init-groups \
  /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME=/var/lib/orvessa \
  STATE_DIRECTORY=/var/lib/orvessa ORVESSA_TEST_ADMIT_UID="$student_uid" \
  /usr/bin/orvessa-studentd --port "$port" --student-name lab-07 --test-session-uid "$student_uid" \
  >"$root/tmp/service.out" 2>&1 &
pids+=($!)
wait_for 20 grep -q '等待工作階段代理程式連線' "$root/tmp/service.out" ||
  problem "the installed service did not open the agents' socket"
! grep -q '學生服務未以 orvessa 系統使用者執行' "$root/tmp/service.out" ||
  problem "the service does not know it runs as orvessa"
wait_for 60 grep -q '代理程式已連線' "$service_log" || problem "the service did not admit the agent"
wait_for 20 grep -qs '已連線到學生服務' "$agent_log" || problem "the agent did not say it reached the service"
! grep -q '正在監聽' "$root/tmp/agent.out" "$agent_log" || problem "the agent listened as a node of its own"
echo "   without a display refused; an agent started before the service waited for it and was admitted"

teacher() { as_student /usr/bin/orvessa-teacher send "127.0.0.1:$port" "$@" 2>&1; }
reply=$(teacher ping install-test) || problem "no answer to the teacher's ping: $reply"
grep -q 'pong install-test' <<<"$reply" || problem "no pong from the installed service: $reply"
sed "s/^/   /" <<<"$reply"
reply=$(teacher lock) || true
# Answered by the service; its agent covers the screen (no input guard in a chroot).
[[ "$reply" == *lock-result* && "$reply" != *"no screen"* ]] ||
  problem "the teacher's lock was not answered as shown by an agent: $reply"
sed "s/^/   /" <<<"$reply"
lock_shown() {
  local window
  for window in $(as_student xwininfo -root -tree | awk '/"Orvessa 鎖定/ {print $1}'); do
    as_student xwininfo -id "$window" | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}
wait_for 10 lock_shown || problem "no lock window on the agent's display"
grep -q '"kiosk.lockPersisted": *true' "$root/var/lib/orvessa/preferences.json" ||
  problem "the service did not keep the lock in its state"

# The service's state is its user's alone: modes and owner by number, and the second user tried.
IFS=: read -r _ _ orvessa_uid _ <<<"$(chroot "$root" getent passwd orvessa)"
[ "$(stat -c '%a %u' "$root/var/lib/orvessa")" = "700 $orvessa_uid" ] ||
  problem "/var/lib/orvessa is $(stat -c '%a %u' "$root/var/lib/orvessa") after the service ran"
[ "$(stat -c '%a %u' "$root/var/lib/orvessa/preferences.json")" = "600 $orvessa_uid" ] ||
  problem "the preference file is $(stat -c '%a %u' "$root/var/lib/orvessa/preferences.json")"
for attempt in "cat /var/lib/orvessa/preferences.json" "ls /var/lib/orvessa" \
               "touch /var/lib/orvessa/preferences.json" "touch /var/lib/orvessa/planted"; do
  if as_student sh -c "$attempt" >/dev/null 2>&1; then problem "the second user could: $attempt"; fi
done
echo "   a lock window on the agent's display; the second user can neither read nor write /var/lib/orvessa"
NAMESPACE

echo "== apt remove, then apt purge"
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y orvessa-student' >"$work/remove.log" 2>&1 ||
  { tail -20 "$work/remove.log" >&2; fail "apt-get remove failed"; }
[ ! -e "$root/usr/libexec/orvessa/orvessa-input-guard" ] || fail "apt remove left the guard"
in_root getent passwd orvessa >/dev/null || fail "apt remove deleted the user orvessa"
[ -d "$root/var/lib/orvessa" ] || fail "apt remove deleted /var/lib/orvessa"
[ "$(readlink "$root/etc/systemd/system/orvessa-input-guard.socket")" = /dev/null ] ||
  fail "apt remove did not mask the guard's socket"
[ "$(readlink "$root/etc/systemd/system/orvessa-studentd.service")" = /dev/null ] ||
  fail "apt remove did not mask the student service"
[ "$(readlink "$root/etc/systemd/user/org.orvessa.Student.service")" = /dev/null ] ||
  fail "apt remove did not mask the agent's unit for every user"
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y orvessa-student' >"$work/purge.log" 2>&1 ||
  { tail -20 "$work/purge.log" >&2; fail "apt-get purge failed"; }
[ ! -e "$root/var/lib/orvessa" ] || fail "apt purge left /var/lib/orvessa"
leftover=$(find "$root/etc/systemd" "$root/etc/xdg" -name 'orvessa-input-guard.*' -o \
  -name 'orvessa-studentd.*' -o -name 'org.orvessa.*')
[ -z "$leftover" ] || fail "apt purge left $leftover"
in_root getent passwd orvessa >/dev/null || fail "apt purge deleted the user orvessa"
echo "   remove: the user and /var/lib/orvessa stay, the socket, service and agent's unit masked;" \
  "purge: only the user stays"

echo "== the update installer's unit and program (installed again)"
in_root sh -c "cd /tmp && DEBIAN_FRONTEND=noninteractive apt-get install -y ./$deb_name" \
  >"$work/reinstall.log" 2>&1 || { tail -20 "$work/reinstall.log" >&2; fail "the package did not install again"; }
in_root systemd-analyze verify orvessa-update-install.service >"$work/verify-update.log" 2>&1 ||
  { cat "$work/verify-update.log" >&2; fail "systemd-analyze does not accept the update installer's unit"; }
# Nothing handed off yet: the installed program says so with its status for a missing package.
update_status=0
in_root /usr/libexec/orvessa/orvessa-update-install >"$work/update-install.log" 2>&1 || update_status=$?
{ [ "$update_status" -eq 10 ] && grep -q '找不到學生服務準備的更新套件' "$work/update-install.log"; } ||
  { cat "$work/update-install.log" >&2; fail "the update installer did not refuse a missing package (status $update_status)"; }
# It takes nothing from anyone: a path given to it is refused before anything is read.
if in_root /usr/libexec/orvessa/orvessa-update-install "/tmp/$deb_name" >/dev/null 2>&1; then
  fail "the update installer accepted a path"
fi
# What the service would leave: a package this development build cannot have signed (it carries
# no signer key) is refused with the signature's status, a link with the unsafe file's.
handoff="$root/var/lib/orvessa/update"
install -d -m 700 "$handoff"
cp "$package" "$handoff/release.deb"
printf 'not a key\nnot a signature\n' >"$handoff/release.deb.sig"
chown -R "$(in_root id -u orvessa):$(in_root id -g orvessa)" "$handoff"
update_status=0
in_root /usr/libexec/orvessa/orvessa-update-install >"$work/update-install.log" 2>&1 || update_status=$?
{ [ "$update_status" -eq 12 ] && grep -q '已複製更新套件到私有資料夾' "$work/update-install.log"; } ||
  { cat "$work/update-install.log" >&2; fail "the update installer did not refuse an unsigned package (status $update_status)"; }
mv "$handoff/release.deb" "$handoff/elsewhere.deb"
ln -s elsewhere.deb "$handoff/release.deb"
update_status=0
in_root /usr/libexec/orvessa/orvessa-update-install >"$work/update-install.log" 2>&1 || update_status=$?
[ "$update_status" -eq 11 ] ||
  { cat "$work/update-install.log" >&2; fail "the update installer followed a link (status $update_status)"; }
echo "   systemd accepts the unit; the program refuses a missing package (10), any argument, an"
echo "   unsigned package (12) and a link (11)"

echo "== passed in $SECONDS s (package $(du -k "$package" | cut -f1) KiB)"

#!/usr/bin/env bash
# orvessa-teacher finds a real orvessa-student with DNS-SD: inside a private network namespace
# (loopback only) with a system bus and an avahi-daemon of its own, the student advertises itself,
# `discover` lists it with its role, ID, address and port, and `send all ping` reaches it.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${ORVESSA_BINARY_DIR:?}

# Where no namespace can be made, the runner exits with 77, which CTest reports as skipped.
"$root/scripts/netns-run.sh" true || exit
for tool in dbus-daemon avahi-daemon; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh"; exit 1; }
done

"$root/scripts/netns-run.sh" bash -s "$build" "$root" <<'INNER'
set -euo pipefail
build=$1
root=$2
folder=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$folder"
}
trap cleanup EXIT

"$root/scripts/private-bus-config.sh" "$folder/system_bus_socket" >"$folder/bus.conf"
cat >"$folder/avahi-daemon.conf" <<CONF
[server]
host-name=orvessa-test
use-ipv4=yes
use-ipv6=yes
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF

dbus-daemon --config-file="$folder/bus.conf" --nofork --nopidfile 2>"$folder/bus.log" &
pids+=($!)
for _ in $(seq 100); do [ -S "$folder/system_bus_socket" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$folder/system_bus_socket"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$folder/no-session-bus"
avahi-daemon -f "$folder/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits \
  >"$folder/avahi.log" 2>&1 &
pids+=($!)

mkdir -p "$folder/home"
HOME="$folder/home" XDG_CONFIG_HOME="$folder/home/config" XDG_STATE_HOME="$folder/home/state" \
  SDL_AUDIODRIVER=dummy "$build/apps/orvessa-student" --headless --port 45301 \
  --student-name Lab-07 >"$folder/student.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '正在監聽' "$folder/student.out" && break; sleep 0.05; done

teacher="$build/apps/orvessa-teacher"
found=
for _ in $(seq 10); do
  "$teacher" discover --wait 1 >"$folder/discover.out" 2>"$folder/discover.err" || true
  if grep -q '^student sim-Lab-07 .* 45301 ' "$folder/discover.out"; then found=1; break; fi
done
cat "$folder/discover.out"
if [ -z "$found" ]; then
  echo "discover did not list the student"; cat "$folder/discover.err" "$folder/avahi.log"; exit 1
fi

"$teacher" send all ping hello --wait 2 >"$folder/send.out" 2>"$folder/send.err" || {
  echo "send all failed"; cat "$folder/send.out" "$folder/send.err"; exit 1; }
cat "$folder/send.out"
grep -q '(Lab-07): pong hello time=' "$folder/send.out"
grep -q 'ping: 1 of 1 target done' "$folder/send.out"
echo "teacher discovery: ok"
INNER

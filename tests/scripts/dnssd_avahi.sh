#!/usr/bin/env bash
# DNS-SD against a real avahi-daemon: inside a private network namespace (loopback only) this
# starts a system bus of its own, then runs the Avahi tests of test_net, which start and stop
# avahi-daemon on that bus and check with avahi-browse and avahi-publish that our service, its
# TXT record and its role changes are seen, and that our browser sees others' services.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
tests=${ORVESSA_BINARY_DIR:?}/tests/test_net

# Where no namespace can be made, the runner exits with 77, which CTest reports as skipped.
"$root/scripts/netns-run.sh" true || exit
for tool in dbus-daemon avahi-daemon avahi-browse avahi-publish; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run scripts/setup.sh"; exit 1; }
done


"$root/scripts/netns-run.sh" bash -s "$tests" "$root" <<'INNER'
set -euo pipefail
tests=$1
root=$2
folder=$(mktemp -d)
bus_pid=
cleanup() {
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; wait "$bus_pid" 2>/dev/null || true; fi
  rm -rf "$folder"
}
trap cleanup EXIT

bus_config() {  # socket path
  "$root/scripts/private-bus-config.sh" "$1"
}

# Runs one group of the Avahi tests; each of them must run for real (a skip here would hide a
# broken world).
run_tests() {  # filter
  local output="$folder/tests.out" status=0
  "$tests" --gtest_filter="$1" >"$output" 2>&1 || status=$?
  cat "$output"
  if grep -q '^\[  SKIPPED \]' "$output"; then echo "Avahi tests skipped inside the namespace"; return 1; fi
  grep -q '^\[  PASSED  \] [1-9]' "$output" || status=1
  return "$status"
}

export ORVESSA_DNSSD_PRIVATE_BUS=1

# With a system bus from the start: the daemon comes and goes inside the tests.
bus_config "$folder/system_bus_socket" >"$folder/bus.conf"
dbus-daemon --config-file="$folder/bus.conf" --nofork --nopidfile 2>"$folder/bus.log" &
bus_pid=$!
for _ in $(seq 100); do [ -S "$folder/system_bus_socket" ] && break; sleep 0.05; done
[ -S "$folder/system_bus_socket" ] || { echo "private system bus did not come up"; cat "$folder/bus.log"; exit 1; }
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$folder/system_bus_socket" run_tests 'AvahiDiscoveryTest.*'

# With no system bus at first: the test starts the bus from this configuration later.
bus_config "$folder/late_bus_socket" >"$folder/late-bus.conf"
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$folder/late_bus_socket" \
  ORVESSA_DNSSD_LATE_BUS_CONFIG="$folder/late-bus.conf" run_tests 'AvahiLateBusTest.*'
INNER

#!/usr/bin/env bash
# Runs a command inside a private network namespace (and mount namespace) whose only interface is
# loopback, with multicast switched on and routed to it. Multicast and mDNS tests run only through
# this script, so no datagram, IGMP or mDNS packet can reach a real network.
#   scripts/netns-run.sh COMMAND [ARGS...]
# Exits with 77 when no namespace can be made here (not root, or unshare refused), and only then:
# the test scripts built on this one report that to CTest as "skipped".
set -euo pipefail
no_namespace=77
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
if ! unshare --net --mount true 2>/dev/null; then
  echo "skipped: cannot make a private network namespace here (needs root; unshare refused)" >&2
  exit "$no_namespace"
fi
status=0
unshare --net --mount -- bash -c '
  set -euo pipefail
  # -n on every mount: otherwise mount makes /run/mount (its utab) on the real /run, which is
  # still the one in place until the tmpfs below covers it.
  mount -n --make-rprivate /
  ip link set lo up
  ip link set lo multicast on
  # With a source address, as on a LAN, where multicast leaves from the interface address: the
  # student takes multicast only from the addresses of its teacher links, and without "src"
  # loopback would send it from 0.0.0.0.
  ip route add 224.0.0.0/4 dev lo src 127.0.0.1
  # A /run of our own: daemons started by tests (avahi-daemon) write there, and the folders they
  # expect are made inside this tmpfs, so nothing is ever created on the real /run.
  mount -n -t tmpfs -o mode=0755 tmpfs /run
  mkdir /run/avahi-daemon
  export ORVESSA_IN_PRIVATE_NETNS=1
  exec "$@"
' netns-run "$@" || status=$?
# The command ran, so any failure of it is a failure, even one that happens to use our code.
if [ "$status" -eq "$no_namespace" ]; then
  status=1
fi
exit "$status"

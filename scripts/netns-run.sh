#!/usr/bin/env bash
# Runs a command inside a private network namespace (and mount namespace) whose only interface is
# loopback, with multicast switched on and routed to it. Multicast and mDNS tests run only through
# this script, so no datagram, IGMP or mDNS packet can reach a real network.
#   scripts/netns-run.sh COMMAND [ARGS...]
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
exec unshare --net --mount -- bash -c '
  set -euo pipefail
  mount --make-rprivate /
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  # Folders that daemons started by tests expect; private to this namespace.
  mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon
  export ORVESSA_IN_PRIVATE_NETNS=1
  exec "$@"
' netns-run "$@"

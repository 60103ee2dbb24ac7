#!/usr/bin/env bash
# The service's forwarding of multicast video to its session agent, on a real group inside a
# private network namespace.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
exec "$root/scripts/netns-gtest.sh" "${ORVESSA_BINARY_DIR:?}/tests/test_node" 'AgentMulticastTest*'

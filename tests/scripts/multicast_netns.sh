#!/usr/bin/env bash
# The multicast socket tests send and join multicast, so they run only here: inside a private
# network namespace whose one interface is loopback. Outside it they skip themselves.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
exec "$root/scripts/netns-gtest.sh" "${ORVESSA_BINARY_DIR:?}/tests/test_multicast" 'MulticastSocketTest.*'

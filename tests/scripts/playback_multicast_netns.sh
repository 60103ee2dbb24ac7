#!/usr/bin/env bash
# The video pipeline's multicast receiver joins the group, so its test runs only here: inside a
# private network namespace whose one interface is loopback.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
exec "$root/scripts/netns-gtest.sh" "${ORVESSA_BINARY_DIR:?}/tests/test_playback" 'MulticastVideoTest.*'

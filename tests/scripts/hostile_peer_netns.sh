#!/usr/bin/env bash
# Hostile peers on the multicast paths of the real student, inside a private network namespace:
# start/stop storms, measured by how long another teacher waits for a pong.
# ORVESSA_RUN_ALONE: the suite runs this script with nothing beside it.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
exec "$root/scripts/netns-gtest.sh" "${ORVESSA_BINARY_DIR:?}/tests/test_apps" 'HostilePeerTest.Stream*'

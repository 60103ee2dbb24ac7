#!/usr/bin/env bash
# The student's multicast paths end to end, inside a private network namespace.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
exec "$root/scripts/netns-gtest.sh" "${ORVESSA_BINARY_DIR:?}/tests/test_apps" 'StudentMulticast*'

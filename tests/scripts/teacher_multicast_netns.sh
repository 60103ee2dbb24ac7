#!/usr/bin/env bash
# The teacher tool's multicast commands (probe, stream) against the real student, inside a
# private network namespace.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
exec "$root/scripts/netns-gtest.sh" "${ORVESSA_BINARY_DIR:?}/tests/test_apps" 'TeacherMulticast*'

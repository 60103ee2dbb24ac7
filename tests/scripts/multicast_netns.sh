#!/usr/bin/env bash
# The multicast socket tests send and join multicast, so they run only here: inside a private
# network namespace whose one interface is loopback. Outside it they skip themselves.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
binary=${ORVESSA_BINARY_DIR:?ORVESSA_BINARY_DIR must point at the build folder}/tests/test_multicast
if [ ! -x "$binary" ]; then
  echo "missing $binary: build the target test_multicast first" >&2
  exit 1
fi
output=$("$root/scripts/netns-run.sh" "$binary" --gtest_filter='MulticastSocketTest.*' 2>&1) || {
  echo "$output"
  exit 1
}
echo "$output"
# A run where every test skipped proves nothing: the namespace must have let them run.
if grep -q '^\[  SKIPPED \]' <<<"$output"; then
  echo "socket tests skipped inside the namespace" >&2
  exit 1
fi
grep -q '^\[  PASSED  \] [1-9]' <<<"$output"

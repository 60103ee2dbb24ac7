#!/usr/bin/env bash
# The video pipeline's multicast receiver joins the group, so its test runs only here: inside a
# private network namespace whose one interface is loopback. Outside it the test skips itself.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
binary=${ORVESSA_BINARY_DIR:?ORVESSA_BINARY_DIR must point at the build folder}/tests/test_playback
if [ ! -x "$binary" ]; then
  echo "missing $binary: build the target test_playback first" >&2
  exit 1
fi
output=$("$root/scripts/netns-run.sh" "$binary" --gtest_filter='MulticastVideoTest.*' 2>&1) || {
  echo "$output"
  exit 1
}
echo "$output"
# A run where the test skipped proves nothing: the namespace must have let it run.
if grep -q '^\[  SKIPPED \]' <<<"$output"; then
  echo "multicast video test skipped inside the namespace" >&2
  exit 1
fi
grep -q '^\[  PASSED  \] [1-9]' <<<"$output"

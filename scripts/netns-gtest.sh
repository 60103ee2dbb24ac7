#!/usr/bin/env bash
# Runs tests of a gtest program that need multicast inside a private network namespace (see
# netns-run.sh), and fails unless they really ran there: a run where the tests skipped proves
# nothing. Exits with 77 (skipped) when no namespace can be made here.
#   scripts/netns-gtest.sh PROGRAM GTEST_FILTER
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 PROGRAM GTEST_FILTER" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
program=$1
filter=$2
if [ ! -x "$program" ]; then
  echo "missing $program: build it first" >&2
  exit 1
fi
status=0
output=$("$root/scripts/netns-run.sh" "$program" --gtest_filter="$filter" 2>&1) || status=$?
echo "$output"
# netns-run.sh uses 77 only when it could not make the namespace: pass that on as "skipped";
# anything else that went wrong inside is a failure.
if [ "$status" -eq 77 ]; then
  exit 77
fi
if [ "$status" -ne 0 ]; then
  exit 1
fi
if grep -q '^\[  SKIPPED \]' <<<"$output"; then
  echo "tests matching $filter skipped inside the namespace" >&2
  exit 1
fi
grep -q '^\[  PASSED  \] [1-9]' <<<"$output"

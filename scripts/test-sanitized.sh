#!/usr/bin/env bash
# Builds and runs the whole test suite under a sanitizer.
#   scripts/test-sanitized.sh          AddressSanitizer + UndefinedBehaviorSanitizer (build-asan)
#   scripts/test-sanitized.sh thread   ThreadSanitizer (build-tsan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
kind=${1:-address}
case "$kind" in
  address) build="$root/build-asan" ;;
  thread) build="$root/build-tsan" ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVESSA_SANITIZE="$kind" >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export LSAN_OPTIONS="${LSAN_OPTIONS:-}:suppressions=$root/tests/lsan.suppressions"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One suppressions file for every test, the scripts' children included. The lock starts
# setxkbmap from a program that has threads; the child only execs, which the sanitizer would
# otherwise refuse.
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:die_after_fork=0}:suppressions=$root/tests/tsan.suppressions"
cd "$build" && ctest --output-on-failure -j2

#!/usr/bin/env bash
# Installs what is missing, builds everything (optimised) and runs every test. This is the
# command the README gives and .ci/run calls.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build"
cd "$build" && ctest --output-on-failure -j2 --timeout 900

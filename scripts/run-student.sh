#!/usr/bin/env bash
# Installs what is missing, builds orvessa-student and runs it with the given options.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target orvessa-student
exec "$build/apps/orvessa-student" "$@"

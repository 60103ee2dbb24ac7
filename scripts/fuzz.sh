#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs one of them.
#   scripts/fuzz.sh                 list the targets
#   scripts/fuzz.sh NAME [SECONDS]  run fuzz_NAME for SECONDS (default 60), corpus in fuzz/corpus-NAME
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVESSA_FUZZ=ON -DORVESSA_TESTS=OFF >/dev/null
if [ $# -eq 0 ]; then
  cmake --build "$build" >/dev/null
  ls "$build/fuzz" | grep '^fuzz_' | sed 's/^fuzz_//'
  exit 0
fi
name=$1
seconds=${2:-60}
cmake --build "$build" --target "fuzz_$name"
corpus="$root/fuzz/corpus-$name"
mkdir -p "$corpus"
seeds="$root/fuzz/seeds/$name"
[ -d "$seeds" ] || seeds=
exec "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=2048 \
  "$corpus" $seeds

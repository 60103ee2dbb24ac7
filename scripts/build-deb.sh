#!/usr/bin/env bash
# Builds the Debian package from a clean clone in one command and prints its path:
#   bash scripts/build-deb.sh
# A Release build without tests, in build-deb/ beside the sources; CPack's DEB generator makes
# the package, with its library dependencies declared by dpkg-shlibdeps.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-deb"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVESSA_TESTS=OFF >/dev/null
cmake --build "$build"
# Only the package this run made: an older version's package may still lie in the folder.
rm -f "$build"/orvessa-student_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
package=$(ls "$build"/orvessa-student_*.deb)
echo "$package"

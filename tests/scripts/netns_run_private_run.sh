#!/usr/bin/env bash
# The namespace runner creates nothing on the machine's /run: inside, /run is a tmpfs of the
# namespace's own holding the folder avahi-daemon expects. To see every trace it could leave, the
# runner runs here over a stand-in /run (an empty tmpfs in a mount namespace of this script's
# own) that must still be empty afterwards; programs using the real /run meanwhile cannot
# disturb that.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}

# The runner only ever runs over the stand-in, so a runner that does leave something behind
# cannot leave it on the real /run through this test. Where this script cannot make its own mount
# namespace, the runner could not either: skipped (77), as the runner would say.
if ! unshare --mount true 2>/dev/null; then
  echo "skipped: cannot make a mount namespace here (needs root; unshare refused)"
  exit 77
fi

unshare --mount -- bash -s "$root" <<'OUTER'
set -euo pipefail
root=$1
# -n: the stand-in itself leaves no record on the real /run either.
mount -n -t tmpfs -o mode=0755 tmpfs /run
stand_in=$(stat -c %d:%i /run)

"$root/scripts/netns-run.sh" bash -s "$stand_in" <<'INNER'
set -euo pipefail
if [ "$(stat -c %d:%i /run)" = "$1" ]; then
  echo "/run inside the namespace is the machine's /run"
  exit 1
fi
[ -d /run/avahi-daemon ] || { echo "no /run/avahi-daemon inside the namespace"; exit 1; }
touch /run/written-inside /run/avahi-daemon/written-inside
INNER

left=$(ls -A /run)
if [ -n "$left" ]; then
  echo "the runner left this on the machine's /run: $left"
  exit 1
fi
OUTER
echo "the namespace has a /run of its own; the machine's /run is untouched"

#!/usr/bin/env bash
# The update loop a user sees, from releases the release script makes: two releases of these
# sources (the version as it is, and one patch version later) built and signed with the same
# throwaway key; the older one's per-user tree installed in a temporary home; the newer one
# published by the local release server on loopback. The installed student finds the newer
# release at start, downloads it when its download button is clicked, verifies and stages it, and
# on its restart button swaps it in and starts it again: the new program reports the new version.
#
# It builds two full releases (a few minutes with a warm ccache), so the suite runs it only when
# asked:  ORVESSA_TEST_RELEASE=1 ctest -R release_update_loop
set -euo pipefail
if [ "${ORVESSA_TEST_RELEASE:-}" != 1 ]; then
  echo "skipped: set ORVESSA_TEST_RELEASE=1 to build two releases and update one to the other"
  exit 77
fi
fail() {
  echo "$*" >&2
  # What the student logged, and its window (kept with ORVESSA_KEEP_CAPTURES=DIR).
  student_log | tail -20 >&2
  [ -n "${student_window:-}" ] && window_capture "$session_home/release-loop-failure.png" 2>/dev/null
  exit 1
}
source_dir=${ORVESSA_SOURCE_DIR:?}
# Under the build folder, so that ccache (base_dir) serves the two builds from the suite's own.
work="${ORVESSA_BINARY_DIR:?}/release-loop"
rm -rf "$work"
mkdir -p "$work"
source "$source_dir/scripts/xvfb-session.sh"
trap 'session_stop; [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null; rm -rf "$work"' EXIT

openssl genpkey -algorithm ed25519 -out "$work/signer.pem" 2>/dev/null
version=$(sed -n 's/^project(orvessa VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
newer=$(awk -F. '{print $1 "." $2 "." $3 + 1}' <<<"$version")

# A copy of the sources at `version`, released into DIST.
release() {
  local copy="$work/$1/src"
  mkdir -p "$copy"
  tar -C "$source_dir" --exclude='./build*' --exclude=./dist --exclude=./.git -cf - . | tar -xf - -C "$copy"
  sed -i "s/^project(orvessa VERSION [0-9.]*/project(orvessa VERSION $2/" "$copy/CMakeLists.txt"
  # The built-in release service is a closed port on loopback; the student is pointed at the
  # test's server through the environment.
  bash "$copy/scripts/make-release.sh" --key "$work/signer.pem" --repository orvessa/student \
    --api-host http://127.0.0.1:9 --web-host http://127.0.0.1:9 --out "$work/$1/dist" \
    >"$work/$1.log" 2>&1 || { tail -30 "$work/$1.log"; fail "make-release.sh failed for $2"; }
}
release old "$version"
release new "$newer"
asset="Orvessa-Student-linux-$(dpkg --print-architecture).tar.gz"
for kind in old new; do
  [ -s "$work/$kind/dist/$asset" ] && [ -s "$work/$kind/dist/$asset.sig" ] &&
    [ -s "$work/$kind/dist/${asset%.tar.gz}.deb.sig" ] || fail "the $kind release lacks an asset"
done

# The release service: the newer release with its assets.
server="$work/server"
mkdir -p "$server"
echo '{}' >"$server/routes.json"
python3 "$source_dir/tests/tools/release_server.py" "$server/routes.json" "$server/port" "$server/requests" &
server_pid=$!
for _ in $(seq 100); do [ -s "$server/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$server/port")"
python3 "$source_dir/tests/tools/release_routes.py" "$server/routes.json" "$base" "$work/new/dist" "$asset" "v$newer"
export ORVESSA_UPDATE_REPOSITORY=orvessa/student ORVESSA_UPDATE_API_HOST="$base" ORVESSA_UPDATE_WEB_HOST="$base"

# The older release, unpacked where a user puts a per-user tree.
tree="$session_home/.local/share/orvessa/Orvessa"
mkdir -p "${tree%/Orvessa}"
tar -xzf "$work/old/dist/$asset" -C "${tree%/Orvessa}"
[ "$("$tree/bin/orvessa-student" --version)" = "orvessa-student $version" ] ||
  fail "the installed tree is not $version: $("$tree/bin/orvessa-student" --version)"

student_program="$tree/bin/orvessa-student"
xvfb_start
student_start $(( 20000 + RANDOM % 20000 ))
first_pid=$student_pid
window_keys ctrl+4
waited=0
until student_log | grep -q "遠端 v$newer vs 本機 $version.*有新版本"; do
  sleep 0.2; waited=$((waited + 1)); [ $waited -lt 100 ] || fail "the student did not find v$newer"
done

window_click "$update_button_x" "$update_button_y"
# The on-screen log is the window's; what shows on disk is the staged tree.
staged="$session_home/.local/share/orvessa/StagedUpdate/Orvessa"
waited=0
until [ "$("$staged/bin/orvessa-student" --version 2>/dev/null)" = "orvessa-student $newer" ]; do
  sleep 0.2; waited=$((waited + 1)); [ $waited -lt 150 ] || fail "the update was not staged"
done
# The card turns to its restart button once the staging is complete.
sleep 1
grep -q "\"path\": \"/dl/v$newer/$asset.sig\"" "$server/requests" || fail "the signature was not fetched"

window_click "$update_button_x" "$update_button_y"
# The old student ends; the script swaps the tree and starts the new one with a window.
waited=0
while kill -0 "$first_pid" 2>/dev/null; do
  sleep 0.2; waited=$((waited + 1)); [ $waited -lt 100 ] || fail "the student did not quit for the update"
done
wait "$first_pid" 2>/dev/null || true
student_pid=""
window_find || fail "the updated student did not start again"
student_pid=$(xdotool getwindowpid "$student_window")
[ "$(readlink "/proc/$student_pid/exe")" = "$tree/bin/orvessa-student" ] ||
  fail "the window is not the installed tree's program"
[ "$("$tree/bin/orvessa-student" --version)" = "orvessa-student $newer" ] ||
  fail "the installed tree is still $("$tree/bin/orvessa-student" --version)"
waited=0
until student_log | grep -q "遠端 v$newer vs 本機 $newer.*已是最新"; do
  sleep 0.2; waited=$((waited + 1)); [ $waited -lt 100 ] || fail "the new student did not check as $newer"
done
[ ! -e "$staged" ] || fail "the staged tree was left behind"
left=$(ls "${tree%/Orvessa}" | grep -v -x -e Orvessa -e StagedUpdate || true)
[ -z "$left" ] || fail "the swap left $left behind"
echo "installed $version, found, downloaded, verified and swapped in v$newer; the student runs $newer"

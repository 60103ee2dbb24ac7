#!/usr/bin/env bash
# The service manager stops the student (SIGTERM) while it downloads an update: the student ends
# within seconds and leaves no work folder in the temporary folder. A work folder that a killed
# run left behind is removed when the student starts. The release service is a server on loopback
# whose asset never ends, sent at 20 KB/s (fast enough to count as progress).
set -euo pipefail
source "${ORVESSA_SOURCE_DIR:?}/scripts/xvfb-session.sh"
server="$session_home/server"
mkdir -p "$server" "$session_home/tmp"
server_pid=""
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; session_stop' EXIT
failures=()

# The dripping release: the asset of either installation kind is the same endless answer.
echo '{}' >"$server/routes.json"
python3 "$ORVESSA_SOURCE_DIR/tests/tools/release_server.py" "$server/routes.json" "$server/port" "$server/requests" &
server_pid=$!
for _ in $(seq 100); do [ -s "$server/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$server/port")"
arch=$(dpkg --print-architecture)
python3 - "$server/routes.json" "$base" "$arch" <<'EOF'
import json, sys
routes, base, arch = sys.argv[1:4]
names = [f"Orvessa-Student-linux-{arch}.{kind}" for kind in ("deb", "tar.gz")]
release = {"tag_name": "v99.0.0", "html_url": f"{base}/o/n/releases/tag/v99.0.0",
           "assets": [{"name": n, "browser_download_url": f"{base}/dl/{n}"} for n in names]}
table = {"/repos/o/n/releases/latest": {"type": "application/json", "body": json.dumps(release)}}
for n in names:
    table[f"/dl/{n}"] = {"repeat": "x" * 1024, "drip": 20000}
with open(routes, "w") as out:
    json.dump(table, out)
EOF
export ORVESSA_UPDATE_REPOSITORY=o/n ORVESSA_UPDATE_API_HOST="$base" ORVESSA_UPDATE_WEB_HOST="$base"
export TMPDIR="$session_home/tmp"
work_folders() { find "$TMPDIR" -maxdepth 1 -name 'orvessa_update_*' | sort; }

# What a run killed in the middle of its download left.
mkdir -p "$TMPDIR/orvessa_update_killed/mount"
head -c 100000 /dev/zero >"$TMPDIR/orvessa_update_killed/update.deb"

xvfb_start
student_start $(( 20000 + RANDOM % 20000 ))
waited=0
while [ -e "$TMPDIR/orvessa_update_killed" ] && [ $waited -lt 50 ]; do sleep 0.1; waited=$((waited + 1)); done
[ ! -e "$TMPDIR/orvessa_update_killed" ] || failures+=("the leftover work folder was not removed at start")

window_keys ctrl+4
waited=0
until student_log | grep -q "遠端 v99.0.0 vs 本機 .*有新版本"; do
  sleep 0.2; waited=$((waited + 1))
  [ $waited -lt 100 ] || { student_log | tail -5; echo "the student did not find v99.0.0"; exit 1; }
done
window_click "$update_button_x" "$update_button_y"

# The download is under way once its file grows.
downloading=""
for _ in $(seq 300); do  # 30 s: a loaded machine starts the download late
  for folder in $(work_folders); do
    size=$(stat -c %s "$folder"/update.* 2>/dev/null | head -1 || true)
    [ "${size:-0}" -gt 20000 ] && downloading=$folder
  done
  [ -n "$downloading" ] && break
  sleep 0.1
done
[ -n "$downloading" ] || { echo "no download started"; cat "$server/requests"; exit 1; }

kill -TERM "$student_pid"
waited=0
while kill -0 "$student_pid" 2>/dev/null && [ $waited -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
if kill -0 "$student_pid" 2>/dev/null; then
  failures+=("the student did not end within 10 s of SIGTERM")
else
  wait "$student_pid" 2>/dev/null || true
  student_pid=""
fi
left=$(work_folders)
[ -z "$left" ] || failures+=("SIGTERM during the download left $(du -sh $left | tr '\n' ' ')")

if [ ${#failures[@]} -gt 0 ]; then
  printf '%s\n' "${failures[@]}"
  exit 1
fi
echo "SIGTERM during a download ended the student in $((waited * 100)) ms with no work folder left;" \
  "the leftover of a killed run was removed at start"

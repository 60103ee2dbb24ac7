#!/usr/bin/env bash
# One student per session: a second copy started in the same session (same user, same settings)
# opens no second window on another port. It brings the first copy's window forward, says so and
# ends with status 3; a second headless copy says the first runs and ends with status 3 too. A copy
# killed outright leaves its socket file behind, and the next copy starts all the same.
set -euo pipefail
source "${ORVESSA_SOURCE_DIR:?}/scripts/xvfb-session.sh"
student="${ORVESSA_BINARY_DIR:?}/apps/orvessa-student"
teacher="${ORVESSA_BINARY_DIR:?}/apps/orvessa-teacher"
port=$(( 20000 + RANDOM % 20000 ))
cover_pid=""
trap '[ -z "$cover_pid" ] || kill "$cover_pid" 2>/dev/null || true; session_stop' EXIT

# A copy in the session that student_start made: the same user, folders and runtime folder.
second_copy() {
  local status=0
  HOME="$session_home" XDG_CONFIG_HOME="$session_home/config" XDG_STATE_HOME="$session_home/state" \
    XDG_RUNTIME_DIR="$session_home" SDL_AUDIODRIVER=dummy \
    timeout 30 "$student" --port $((port + 1)) --student-name lab-08 "$@" \
    >"$session_home/second.log" 2>&1 || status=$?
  echo "$status"
}

visible_windows() { xdotool search --onlyvisible --name '^Orvessa 學生端$' 2>/dev/null | wc -l; }

# Which of two windows is higher in the stacking order (no window manager: the X server's own).
higher_of() {
  xwininfo -root -children | awk -v a="$(printf '0x%x' "$1")" -v b="$(printf '0x%x' "$2")" '
    $1 == a || $1 == b { last = $1 } END { print last }'
}

xvfb_start
student_start "$port"

# Another program's window on top of the student's.
LC_ALL=C xmessage -geometry 900x620+0+0 "covering the student window" &
cover_pid=$!
cover=""
for _ in $(seq 100); do
  cover=$(xdotool search --onlyvisible --name '^xmessage$' 2>/dev/null | head -1) || true
  [ -n "$cover" ] && break
  sleep 0.05
done
[ -n "$cover" ] || { echo "xmessage did not show"; exit 1; }
sleep 0.3
covered_top=$(higher_of "$student_window" "$cover")

status=$(second_copy)
[ "$status" -eq 3 ] || { echo "a second copy with a window ended with status $status"; cat "$session_home/second.log"; exit 1; }
grep -q 'already running in this session; its window was brought forward' "$session_home/second.log" ||
  { echo "the second copy did not say why it ended"; cat "$session_home/second.log"; exit 1; }
[ "$(visible_windows)" -eq 1 ] || { echo "$(visible_windows) student windows"; exit 1; }
for _ in $(seq 40); do
  grep -q '另一個 orvessa-student 啟動時發現本程式已在執行' "$session_home/state/orvessa/Orvessa-diag.log" && break
  sleep 0.05
done
grep -q '另一個 orvessa-student 啟動時發現本程式已在執行' "$session_home/state/orvessa/Orvessa-diag.log" ||
  { echo "the first copy did not hear of the second"; student_log; exit 1; }
sleep 0.3
raised_top=$(higher_of "$student_window" "$cover")
[ "$covered_top" != "$raised_top" ] ||
  { echo "the student window was not brought above the window covering it"; exit 1; }
echo "second copy: $(cat "$session_home/second.log")"

status=$(second_copy --headless)
[ "$status" -eq 3 ] || { echo "a second headless copy ended with status $status"; cat "$session_home/second.log"; exit 1; }
grep -q 'another copy already runs for this user' "$session_home/second.log" ||
  { echo "the second headless copy did not say why it ended"; cat "$session_home/second.log"; exit 1; }
echo "second headless copy: $(cat "$session_home/second.log")"

# The first copy still serves its teacher on its own port.
"$teacher" send 127.0.0.1:"$port" ping single >"$session_home/teacher.log" 2>&1 ||
  { echo "the first copy no longer serves"; cat "$session_home/teacher.log"; exit 1; }

# Killed outright, it leaves its socket file; the next copy is not kept out by it.
kill -KILL "$student_pid"
wait "$student_pid" 2>/dev/null || true
student_pid=""
ls "$session_home"/orvessa-student-*.sock >/dev/null 2>&1 ||
  { echo "no socket file was left to test with"; exit 1; }
student_start "$port"
[ "$(visible_windows)" -eq 1 ] || { echo "$(visible_windows) student windows after the restart"; exit 1; }
echo "one student per session: the second copy brought the first one's window forward and ended"

#!/usr/bin/env bash
# The windowed program as the session agent of a stand-in service, on a desktop with two
# screens: it opens no listener, shows the service's log lines, covers each screen while the
# service's lock holds and uncovers them when it ends, sends the hotkey to the service, keeps the
# lock shown while the service is away and reconnects, and a new agent of a locked computer (the
# last one killed) covers the screens within a second of reaching the service.
set -euo pipefail
source "${ORVESSA_SOURCE_DIR:?}/scripts/xvfb-session.sh"
teacher="${ORVESSA_BINARY_DIR:?}/apps/orvessa-teacher"
port=$(( 20000 + RANDOM % 20000 ))
socket="$session_home/agent.sock"
fail() { echo "$1"; student_log | tail -20; exit 1; }

xvfb_start 1280x800 1024x768
coproc service { exec "${ORVESSA_BINARY_DIR}/tests/tool_agent_standin" "$socket"; }
heard() {  # waits up to five seconds for the stand-in to print $1
  local line
  while read -r -t 5 line <&"${service[0]}"; do [ "$line" = "$1" ] && return 0; done
  return 1
}
heard ready || fail "the stand-in service did not start"
echo "log 教師已連線（lab teacher）" >&"${service[1]}"

student_start "$port" --agent-socket "$socket"
heard agent || fail "the agent did not connect to the service"
student_log | grep -q "session agent of $socket" || fail "the program did not start as the agent"
# The node is the service's: nothing listens for the teacher here.
if "$teacher" send 127.0.0.1:"$port" ping >/dev/null 2>&1; then fail "the agent answered a teacher"; fi
for _ in $(seq 50); do
  student_log | grep -q "已連線到學生服務" && break
  sleep 0.1
done
student_log | grep -q "已連線到學生服務" || fail "the agent did not say it reached the service"
if student_log | grep -q "此電腦未安裝學生服務"; then fail "the agent claimed that no service is installed"; fi
window_capture "$session_home/agent-window.png"

echo lock >&"${service[1]}"
expect_lock_windows 0 "1280x800+0+0"
expect_lock_windows 1 "1024x768+0+0"
xdotool key --clearmodifiers super+shift+u
heard emergencyUnlock || fail "the hotkey did not reach the service"

# The service goes away and comes back: the lock stays shown all along.
echo drop >&"${service[1]}"
heard agent || fail "the agent did not reconnect"
expect_lock_windows 0 "1280x800+0+0"
expect_lock_windows 1 "1024x768+0+0"

echo unlock >&"${service[1]}"
expect_lock_windows 0 ""
expect_lock_windows 1 ""

# Killed while the service's lock holds: the next agent covers the screens at once.
echo lock >&"${service[1]}"
expect_lock_windows 0 "1280x800+0+0"
kill -9 "$student_pid"; wait "$student_pid" 2>/dev/null || true
student_pid=""
expect_lock_windows 0 ""
HOME="$session_home" XDG_CONFIG_HOME="$session_home/config" XDG_STATE_HOME="$session_home/state" \
  XDG_RUNTIME_DIR="$session_home" SDL_AUDIODRIVER=dummy \
  "${ORVESSA_BINARY_DIR}/apps/orvessa-student" --agent-socket "$socket" >>"$session_home/student.log" 2>&1 &
student_pid=$!
heard agent || fail "the new agent did not connect"
admitted=$(date +%s%N)
expect_lock_windows 0 "1280x800+0+0"
expect_lock_windows 1 "1024x768+0+0"
elapsed_ms=$(( ($(date +%s%N) - admitted) / 1000000 ))
[ "$elapsed_ms" -le 1000 ] || fail "the new agent took ${elapsed_ms} ms to cover the screens"
echo "a new agent covered both screens ${elapsed_ms} ms after the service admitted it"

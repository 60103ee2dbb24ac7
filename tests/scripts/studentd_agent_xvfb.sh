#!/usr/bin/env bash
# The two programs together, as an installed computer runs them: the student service (a scratch
# user when the test runs as root, as systemd runs it as `orvessa`) and the windowed program as
# its session agent on a virtual desktop. A teacher's lock reaches the service and the agent
# covers the screen; the agent is killed and the service stays locked; a new agent covers the
# screen within a second of starting; the teacher's unlock uncovers it.
set -euo pipefail
source "${ORVESSA_SOURCE_DIR:?}/scripts/xvfb-session.sh"
source "${ORVESSA_SOURCE_DIR}/scripts/studentd-session.sh"
pin="two programs one lab"

# The agent runs as the test's user, whose processes the service's test option counts as one
# graphical session (logind's word in a real session).
studentd_start "$pin" lab-07

xvfb_start 1280x800
student_start "$port" --agent-socket "$socket"
for _ in $(seq 100); do student_log | grep -q "已連線到學生服務" && break; sleep 0.05; done
student_log | grep -q "已連線到學生服務" || fail "the agent did not reach the service"
# The window's tabs show the service's node: its name, and its log lines.
for tab in 1 2 3 4; do
  window_keys ctrl+$tab
  sleep 0.3
  window_capture "$session_home/agent-tab-$tab.png"
done
window_keys ctrl+1

answer=$("$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" lock 2>&1) || true
[[ "$answer" == *"lock-result partial: input not blocked"* && "$answer" != *"no screen"* ]] ||
  fail "the teacher's answer with an agent showing the lock: $answer"
expect_lock_windows 0 "1280x800+0+0"
import -window root "$session_home/agent-lock.png"

# The person at the computer kills the agent: the service's lock holds.
kill -9 "$student_pid"; wait "$student_pid" 2>/dev/null || true
student_pid=""
expect_lock_windows 0 ""
for _ in $(seq 100); do grep -q "工作階段代理程式已離線" "$state/Orvessa-diag.log" 2>/dev/null && break; sleep 0.05; done
answer=$("$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" ping 2>&1) || fail "the service stopped answering: $answer"
grep -q '"kiosk.lockPersisted": *true' "$state/preferences.json" || fail "the agent's kill ended the lock"

# The session starts a new agent: once the service admits it, it covers the screen within a
# second (its Qt start-up before that is the desktop's, and slow on a loaded machine).
admissions=$(grep -c "代理程式已連線" "$state/Orvessa-diag.log" || true)
started=$(date +%s%N)
HOME="$session_home" XDG_CONFIG_HOME="$session_home/config" XDG_STATE_HOME="$session_home/state" \
  XDG_RUNTIME_DIR="$session_home" SDL_AUDIODRIVER=dummy \
  "${ORVESSA_BINARY_DIR}/apps/orvessa-student" --agent-socket "$socket" >>"$session_home/student.log" 2>&1 &
student_pid=$!
for _ in $(seq 600); do
  [ "$(grep -c "代理程式已連線" "$state/Orvessa-diag.log" || true)" -gt "$admissions" ] && break
  sleep 0.05
done
[ "$(grep -c "代理程式已連線" "$state/Orvessa-diag.log" || true)" -gt "$admissions" ] ||
  fail "the service did not admit the new agent"
admitted=$(date +%s%N)
expect_lock_windows 0 "1280x800+0+0"
now=$(date +%s%N)
echo "a new agent covered the screen $(( (now - admitted) / 1000000 )) ms after the service" \
  "admitted it ($(( (now - started) / 1000000 )) ms after it was started)"
[ $(( (now - admitted) / 1000000 )) -le 1000 ] || fail "the new agent took too long to cover the screen"

answer=$("$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" unlock 2>&1) || true
expect_lock_windows 0 ""
echo "service and agent: lock shown, kept through a kill of the agent, shown again, lifted"

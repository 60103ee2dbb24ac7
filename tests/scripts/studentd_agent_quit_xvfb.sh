#!/usr/bin/env bash
# Quitting the session agent, as the person at an installed computer would try it: the service
# holds the administrator password, so Ctrl+Q asks for it and the service decides. A wrong
# password is refused and the agent stays; the right one ends the agent, and the service goes on.
# (While locked, the lock windows cover the agent's window and take its keys: Ctrl+Q is then out
# of reach, and a killed agent leaves the lock with the service, as studentd_agent_xvfb shows.)
set -euo pipefail
source "${ORVESSA_SOURCE_DIR:?}/scripts/xvfb-session.sh"
source "${ORVESSA_SOURCE_DIR}/scripts/studentd-session.sh"
pin="quit needs the service"
password="classroom-1"
send() { "$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" "$@" 2>&1; }

studentd_start "$pin" lab-08
send setAdminPassword - <<<"$password" >/dev/null || fail "the service took no password"

xvfb_start 1280x800
student_start "$port" --agent-socket "$socket"
for _ in $(seq 100); do student_log | grep -q "已連線到學生服務" && break; sleep 0.05; done
student_log | grep -q "已連線到學生服務" || fail "the agent did not reach the service"
window_find

# Pressed as a keyboard would, so the prompt's field gets what is typed once it opens.
quit_with() {
  xdotool windowfocus --sync "$student_window" 2>/dev/null || true
  xdotool key --clearmodifiers ctrl+q
  local prompt
  prompt=$(window_named '^需要密碼才能退出')
  [ -n "$prompt" ] || fail "no password prompt"
  sleep 0.3
  capture_with_popups "$session_home/agent-quit-password.png" '^需要密碼才能退出'
  xdotool type --delay 20 "$1"; xdotool key Return
}

quit_with "not-the-password"
refusal=$(window_named '^無法退出')
[ -n "$refusal" ] || fail "a wrong password was not refused"
sleep 0.3
capture_with_popups "$session_home/agent-quit-refused.png" '^無法退出'
kill -0 "$student_pid" 2>/dev/null || fail "the agent quit with a wrong password"
grep -q "工作階段代理程式要求退出.*已拒絕" "$state/Orvessa-diag.log" || fail "the service did not decide"
! grep -q "not-the-password" "$state/Orvessa-diag.log" || fail "the password reached the log"
dialog_press_last_button "$refusal"

quit_with "$password"
for _ in $(seq 100); do kill -0 "$student_pid" 2>/dev/null || break; sleep 0.05; done
! kill -0 "$student_pid" 2>/dev/null || fail "the agent did not quit with the right password"
wait "$student_pid" 2>/dev/null || true
student_pid=""
grep -q "工作階段代理程式要求退出.*已允許" "$state/Orvessa-diag.log" || fail "the service did not allow it"
# The node is the service's: the teacher still reaches it, and it still holds the password.
send ping >/dev/null || fail "the service stopped answering"
grep -q '"kiosk.adminPasswordHash"' "$state/preferences.json" || fail "the password went with the agent"
echo "agent quit: refused with a wrong password, allowed with the right one, the service goes on"

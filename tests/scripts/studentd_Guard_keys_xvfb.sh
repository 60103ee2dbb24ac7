#!/usr/bin/env bash
# The unlock password typed on the keys the input guard holds, with the two programs as an
# installed computer runs them: the student service as the guard's client (the guard's own logic
# on a keyboard in memory, since this machine has no input device to spare) and the windowed
# program as its session agent on a virtual desktop. The guard holds the keyboard through the
# unlock window; the service forwards each key to the agent, whose lock screen types them with
# the session's keymap: a wrong password locks again, the right one ends the lock.
set -euo pipefail
source "${ORVESSA_SOURCE_DIR:?}/scripts/xvfb-session.sh"
source "${ORVESSA_SOURCE_DIR}/scripts/studentd-session.sh"
guard_tool="${ORVESSA_BINARY_DIR}/tests/tool_fake_input_guard"
pin="keys through the guard"
guard_socket="$folder/input-guard.sock"
guard_pid=""
stop_guard() {
  if [ -n "$guard_pid" ]; then kill "$guard_pid" 2>/dev/null; wait "$guard_pid" 2>/dev/null || true; fi
  guard_pid=""
}
trap 'stop_service; stop_guard; session_stop' EXIT
fail() {
  echo "$1"
  echo "--- guard"; cat "$session_home/guard.out" "$session_home/guard.err" 2>/dev/null || true
  echo "--- service"; tail -20 "$session_home/service.out" 2>/dev/null || true
  echo "--- agent"; student_log | tail -20
  exit 1
}
# Waits up to five seconds for FILE to hold PATTERN COUNT times (once when not given).
expect_in() {
  local file=$1 pattern=$2 count=${3:-1}
  for _ in $(seq 50); do
    [ "$(grep -c -- "$pattern" "$file" 2>/dev/null || true)" -ge "$count" ] && return 0
    sleep 0.1
  done
  fail "$file: no \"$pattern\" (${count}x)"
}
# Presses keys on the guard's keyboard: "CODE VALUE" pairs.
keys() {
  while [ $# -gt 0 ]; do echo "$1 $2" >&"$guard_keys"; shift 2; done
  sleep 0.3
}
# evdev codes
SHIFT=42 META=125 U=22 ENTER=28 L=38 A=30 B=48 SEVEN=8 X=45
hotkey() { keys $META 1 $SHIFT 1 $U 1 $U 0 $SHIFT 0 $META 0; }

# The guard serves the service's user alone, as the installed one serves `orvessa`.
mkfifo "$folder/keys"
exec {guard_keys}<>"$folder/keys"
"$guard_tool" "$guard_socket" "$service_uid" <"$folder/keys" >"$session_home/guard.out" \
  2>"$session_home/guard.err" &
guard_pid=$!
expect_in "$session_home/guard.out" '^ready'

studentd_start "$pin" lab-07 "$guard_socket"
answer=$("$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" setAdminPassword Lab77777 2>&1) ||
  fail "the admin password was not stored: $answer"

xvfb_start 1280x800
student_start "$port" --agent-socket "$socket"
for _ in $(seq 100); do student_log | grep -q "已連線到學生服務" && break; sleep 0.05; done
student_log | grep -q "已連線到學生服務" || fail "the agent did not reach the service"

answer=$("$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" lock 2>&1) ||
  fail "the guard's lock was not whole: $answer"
[[ "$answer" == *"lock-result locked"* ]] || fail "the teacher's answer: $answer"
expect_in "$session_home/guard.out" '^grabbed'
expect_lock_windows 0 "1280x800+0+0"

# A wrong password: the unlock window opens on the hotkey with the keyboard still held, the
# typed text reaches the agent's panel, and the service locks again.
hotkey
keys $X 1 $X 0 $ENTER 1 $ENTER 0
expect_in "$session_home/service.out" '鎖定畫面管理員密碼錯誤'
grep -q '^released' "$session_home/guard.out" && fail "the guard let the keyboard go during the unlock window"
expect_lock_windows 0 "1280x800+0+0"

# The right one, with Shift: the lock ends and the guard lets go.
hotkey
keys $SHIFT 1 $L 1 $L 0 $SHIFT 0 $A 1 $A 0 $B 1 $B 0
for _ in 1 2 3 4 5; do keys $SEVEN 1 $SEVEN 0; done
keys $ENTER 1 $ENTER 0
expect_in "$session_home/guard.out" '^released'
expect_lock_windows 0 ""
grep -q '"kiosk.lockPersisted": *true' "$state/preferences.json" && fail "the lock is still persisted"
# The keys are nobody's business but the panel's.
if grep -q -i -e 'Lab77777' -e 'guardKey' "$state/Orvessa-diag.log" "$session_home/service.out" \
  "$session_home/state/orvessa/Orvessa-diag.log" "$session_home/student.log"; then
  fail "a log holds the typed password"
fi
echo "service and agent: the password typed on the guard's keys, wrong then right, unlocked"

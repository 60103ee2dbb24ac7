#!/usr/bin/env bash
# The teacher's lock on a desktop with two screens: a lock window covers each screen, another
# program hears no key or click while it holds, the emergency unlock (Super+Shift+U) takes the
# administrator password (a wrong one locks again), another program holding the keyboard makes
# the lock fail with an alert, and a student killed while locked locks again when it starts.
set -euo pipefail
source "${ORVESSA_SOURCE_DIR:?}/scripts/xvfb-session.sh"
teacher="${ORVESSA_BINARY_DIR:?}/apps/orvessa-teacher"
port=$(( 20000 + RANDOM % 20000 ))
pin="lab pin for the lock test"
password="classroom-1"
send() { "$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" "$@" >/dev/null; }
fail() { echo "$1"; student_log | tail -20; exit 1; }

xvfb_start 1280x800 1024x768
witness="${ORVESSA_BINARY_DIR}/tests/tool_x11_witness"
student_start "$port" --classroom-pin "$pin"
echo "$password" | send setAdminPassword -

# Another program with the keyboard focus hears a key, until the lock.
coproc other { exec "$witness" watch; }
read -r -t 5 line <&"${other[0]}" || true
[ "$line" = "ready" ] || fail "the witness did not start: $line"
xdotool key q
read -r -t 2 line <&"${other[0]}" || true
[[ "$line" == key-press* ]] || fail "the witness hears no key before the lock: $line"
read -r -t 1 line <&"${other[0]}" || true  # its release

lock_by_x_grab_only "$port" "$pin" || fail "X-only lock"
expect_lock_windows 0 "1280x800+0+0"
expect_lock_windows 1 "1024x768+0+0"
xdotool type --delay 20 "abc"
xdotool mousemove 100 100 click 1
heard=""
read -r -t 1 heard <&"${other[0]}" || true
[ -z "$heard" ] || fail "another program heard input while locked: $heard"
kill "$other_PID"; wait "$other_PID" 2>/dev/null || true

# The emergency unlock: a wrong password locks again with the hint, the right one unlocks.
xdotool key --clearmodifiers super+shift+u
sleep 0.5
xdotool type --delay 20 "not-it"; xdotool key Return
sleep 0.5
expect_lock_windows 0 "1280x800+0+0"
xdotool key --clearmodifiers super+shift+u
sleep 0.5
xdotool type --delay 20 "$password"; xdotool key Return
expect_lock_windows 0 ""
expect_lock_windows 1 ""

# Another program holding the keyboard: the lock is refused with the alert that says why (and the
# teacher's reply), and nothing covers the screens.
witness="${ORVESSA_BINARY_DIR}/tests/tool_x11_witness"
coproc holder { exec "$witness" hold-keyboard-grab; }
read -r -t 5 answer <&"${holder[0]}" || true
[ "$answer" = "keyboard-grab success" ] || fail "the witness could not take the keyboard: $answer"
status=0
reply=$("$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" lock 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "a refused lock was reported done: $reply"
[[ "$reply" == *"lock-result refused: keyboard grab refused: another program holds it"* ]] ||
  fail "the teacher was not told why the lock was refused: $reply"
alert=""
for _ in $(seq 50); do
  alert=$(xdotool search --onlyvisible --name '^無法鎖定：無法獨佔鍵盤與滑鼠' 2>/dev/null | head -1) || true
  [ -n "$alert" ] && break
  sleep 0.1
done
[ -n "$alert" ] || fail "no alert when the keyboard is held by another program"
[ -z "$(lock_windows_on 0)" ] || fail "lock windows shown although input could not be blocked"
kill "$holder_PID"; wait "$holder_PID" 2>/dev/null || true
# Its first button ("好"), pressed with the pointer where it is drawn: the bottom right corner.
eval "$(xdotool getwindowgeometry --shell "$alert")"
xdotool mousemove $((X + WIDTH - 50)) $((Y + HEIGHT - 24)) click 1
for _ in $(seq 30); do
  xdotool search --onlyvisible --name '^無法鎖定' >/dev/null 2>&1 || break
  sleep 0.1
done
! xdotool search --onlyvisible --name '^無法鎖定' >/dev/null 2>&1 || fail "the alert did not close"

# Killed while locked, started again: locked again.
lock_by_x_grab_only "$port" "$pin" || fail "X-only lock"
expect_lock_windows 0 "1280x800+0+0"
kill -9 "$student_pid"
wait "$student_pid" 2>/dev/null || true
student_pid=""
expect_lock_windows 0 ""
student_start "$port" --classroom-pin "$pin"
expect_lock_windows 0 "1280x800+0+0"
expect_lock_windows 1 "1024x768+0+0"
echo "lock windows on both screens, emergency unlock with the password, lock kept across a kill"

#!/usr/bin/env bash
# Three ways around a lock on X11, each closed: with two X screens the keyboard focus comes back
# to the program that had it (not left on the second screen's root, where keys reach nothing); a
# screen whose area grows while its monitor stays the same is covered whole; and a program that
# raises its own window over the lock is covered again within half a second, not at the next
# one-second raise.
# ORVESSA_RUN_ALONE: it measures how soon a raised window is covered, which a loaded machine slows.
set -euo pipefail
source "${ORVESSA_SOURCE_DIR:?}/scripts/xvfb-session.sh"
teacher="${ORVESSA_BINARY_DIR:?}/apps/orvessa-teacher"
witness="${ORVESSA_BINARY_DIR}/tests/tool_x11_witness"
port=$(( 20000 + RANDOM % 20000 ))
pin="lab pin for the escape test"
send() { "$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" "$@" >/dev/null; }
fail() { echo "$1"; student_log | tail -20; exit 1; }

xvfb_start 1280x800 1024x768
student_start "$port" --classroom-pin "$pin"

# The focus: another program on screen 0 has it before the lock and hears keys after the unlock.
coproc other { exec "$witness" watch; }
read -r -t 5 line <&"${other[0]}" || true
[ "$line" = "ready" ] || fail "the witness did not start: $line"
lock_by_x_grab_only "$port" "$pin" || fail "X-only lock"
expect_lock_windows 0 "1280x800+0+0"
expect_lock_windows 1 "1024x768+0+0"
send unlock
expect_lock_windows 0 ""
expect_lock_windows 1 ""
xdotool key q
read -r -t 2 line <&"${other[0]}" || true
[[ "$line" == key-press* ]] ||
  fail "after the unlock a key reached nothing (focus: $(xdotool getwindowfocus 2>&1)): ${line:-nothing}"
kill "$other_PID"; wait "$other_PID" 2>/dev/null || true

# A window raised over the lock, five times: covered again each time within half a second.
lock_by_x_grab_only "$port" "$pin" || fail "X-only lock"
expect_lock_windows 0 "1280x800+0+0"
slowest=0
while read -r word ms; do
  [ "$word" = "covered-after" ] || fail "a window raised over the lock stayed on top: $word"
  [ "$ms" -gt "$slowest" ] && slowest=$ms
done < <("$witness" raise-over 5)
[ "$slowest" -lt 500 ] || fail "a window raised over the lock stayed on top for $slowest ms"
send unlock
expect_lock_windows 0 ""

# The screen's area grows (the root window) while its monitor keeps its mode: the lock follows
# the area, not the monitor list. A mode of 800x600 first, made for this server.
mode="escape-test-$RANDOM"
xrandr --screen 0 --newmode "$mode" 40 800 840 968 1056 600 601 605 628
xrandr --screen 0 --addmode screen "$mode"
xrandr --screen 0 --output screen --mode "$mode" --fb 800x600
lock_by_x_grab_only "$port" "$pin" || fail "X-only lock"
expect_lock_windows 0 "800x600+0+0"
xrandr --screen 0 --fb 1280x800
expect_lock_windows 0 "1280x800+0+0"
expect_lock_windows 1 "1024x768+0+0"
echo "focus given back after the unlock, raised windows covered within ${slowest} ms, a grown screen covered whole"

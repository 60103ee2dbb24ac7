#!/usr/bin/env bash
# The teacher's lock on a Wayland desktop (sway on its headless backend, two outputs): the real
# student runs on Qt's Wayland platform by itself, puts one full-screen lock window on each
# output (checked in the compositor's tree and in the pixels of a capture), covers an output that
# comes while locked, shows a window taken out of full screen again within the second, and the
# unlock removes them all. Without the input guard the lock blocks no input there: the teacher's
# reply, the log and the alert say so ("guard not installed"), never a whole lock; with a guard
# that holds no device, the same ("guard found no input device").
set -euo pipefail
source "${ORVESSA_SOURCE_DIR:?}/scripts/sway-session.sh"
teacher="${ORVESSA_BINARY_DIR:?}/apps/orvessa-teacher"
port=$(( 20000 + RANDOM % 20000 ))
pin="lab pin for the wayland test"
fail() { echo "$1"; sway_student_log | tail -20; exit 1; }

# Waits up to five seconds for the lock windows to be EXPECTED (lines joined with " | ").
expect_lock_windows() {
  local expected=$1 found=""
  for _ in $(seq 50); do
    found=$(sway_windows 'Orvessa 鎖定' | sort | paste -sd'|' | sed 's/|/ | /g')
    [ "$found" = "$expected" ] && return 0
    sleep 0.1
  done
  fail "lock windows [$found], expected [$expected]"
}

# The lock screen's own colours: its background (8,10,14) in every corner of an output, and the
# blue glow at its centre; LEFT TOP WIDTH HEIGHT of the output in the capture.
covered_by_lock() {
  local file=$1 left=$2 top=$3 width=$4 height=$5 x y r g b
  for x in $((left + 2)) $((left + width - 3)); do
    for y in $((top + 2)) $((top + height - 3)); do
      [ "$(pixel "$file" "$x" "$y")" = "8 10 14" ] || return 1
    done
  done
  for x in $((left + width / 2 - 220)) $((left + width / 2 + 220)); do
    read -r r g b < <(pixel "$file" "$x" $((top + height / 2)))
    [ $((b - r)) -ge 30 ] || return 1
  done
}

sway_start
sway_student_start "$port" --classroom-pin "$pin"
[ "$(sway_windows 'Orvessa 學生端' | awk '{print $4}')" = "xdg_shell" ] ||
  fail "the student's window is not a Wayland window: $(sway_windows 'Orvessa 學生端')"

status=0
answer=$("$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" lock 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "a lock that blocks no input was reported done: $answer"
[[ "$answer" == *"lock-result partial: input not blocked (guard not installed)"* ]] ||
  fail "the teacher was not told why the lock is partial: $answer"
sway_student_log | grep -q '鎖定只遮蓋了螢幕，鍵盤與滑鼠未被屏蔽（guard not installed）' ||
  fail "no log line says that input is not blocked"
expect_lock_windows "HEADLESS-1 1280x800+0+0 fullscreen xdg_shell | HEADLESS-2 1024x768+1280+0 fullscreen xdg_shell"
# The alert that says the same to the person at the computer is there, behind the lock windows.
[ -n "$(sway_windows '鎖定未屏蔽鍵盤與滑鼠')" ] || fail "no alert says that input is not blocked"

# Captured until both outputs show the lock screen, ten seconds at most: sway 1.7 on its headless
# backend sometimes shows a lock window moved to the second output only seconds after it was
# made full screen there (the windows are drawn again every second).
locked="$sway_home/locked.png"
for _ in $(seq 20); do
  sleep 0.5
  sway_capture "$locked"
  covered_by_lock "$locked" 0 0 1280 800 && covered_by_lock "$locked" 1280 0 1024 768 && break
done
covered_by_lock "$locked" 0 0 1280 800 || fail "HEADLESS-1 is not covered by the lock screen"
covered_by_lock "$locked" 1280 0 1024 768 || fail "HEADLESS-2 is not covered by the lock screen"
if [ -n "${ORVESSA_KEEP_CAPTURES:-}" ]; then cp "$locked" "$ORVESSA_KEEP_CAPTURES/lock-wayland.png"; fi

# Taken out of full screen (by the compositor or the person at it): full screen again at the
# next one-second show.
sway_msg '[title="^Orvessa 鎖定"] fullscreen disable' | grep -q '"success": true' ||
  fail "sway did not take the lock windows out of full screen"
sleep 2
expect_lock_windows "HEADLESS-1 1280x800+0+0 fullscreen xdg_shell | HEADLESS-2 1024x768+1280+0 fullscreen xdg_shell"

# An output plugged in while locked gets its lock window too. (sway 1.7 cannot take a headless
# output away again, so the removal is not played here.)
sway_msg create_output >/dev/null
third=$(sway_msg -t get_outputs | python3 -c '
import json, sys
o = json.load(sys.stdin)[-1]
r = o["rect"]
print("%s %dx%d+%d+%d" % (o["name"], r["width"], r["height"], r["x"], r["y"]))')
two="HEADLESS-1 1280x800+0+0 fullscreen xdg_shell | HEADLESS-2 1024x768+1280+0 fullscreen xdg_shell"
expect_lock_windows "$two | $third fullscreen xdg_shell"

"$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" unlock >/dev/null
expect_lock_windows ""
sleep 0.5
unlocked="$sway_home/unlocked.png"
sway_capture "$unlocked"
! covered_by_lock "$unlocked" 0 0 1280 800 || fail "HEADLESS-1 still shows the lock screen"
! covered_by_lock "$unlocked" 1280 0 1024 768 || fail "HEADLESS-2 still shows the lock screen"
if [ -n "${ORVESSA_KEEP_CAPTURES:-}" ]; then cp "$unlocked" "$ORVESSA_KEEP_CAPTURES/unlock-wayland.png"; fi

# With the input guard: the real one, serving the session's user on the student's socket. Here it
# has no input device to hold (this machine has none, and the test never lends it the host's), so
# the student is served, grabs nothing, and says so instead of claiming a lock that blocks.
sway_guard_start || fail "no input guard"
status=0
answer=$("$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" lock 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "a lock whose guard holds no device was reported done: $answer"
[[ "$answer" == *"lock-result partial: input not blocked (guard found no input device)"* ]] ||
  fail "the teacher was not told that the guard holds no device: $answer"
sway_guard_log | grep -q "holding no device" || fail "the guard did not serve the student: $(sway_guard_log)"
sway_guard_log | grep -qi "refus" && fail "the guard refused the student: $(sway_guard_log)"
expect_lock_windows "$two | $third fullscreen xdg_shell"
"$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" unlock >/dev/null
expect_lock_windows ""
echo "a full-screen lock window on each output (and one more plugged in), partial lock told as such, all gone at the unlock; served by the real guard, which holds no device here"

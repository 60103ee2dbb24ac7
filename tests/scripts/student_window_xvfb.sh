#!/usr/bin/env bash
# With a display the student shows its window with the program's icon, and a teacher's stream of
# a test pattern appears in its preview: the window's pixels change over the viewport, not only in
# a few labels.
set -euo pipefail
source "${ORVESSA_SOURCE_DIR:?}/scripts/xvfb-session.sh"
teacher="${ORVESSA_BINARY_DIR:?}/apps/orvessa-teacher"
port=$(( 20000 + RANDOM % 20000 ))

xvfb_start
student_start "$port"
geometry=$(xwininfo -id "$student_window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w"x"h}')
read -r width height <<<"${geometry/x/ }"
[ "$width" -ge 860 ] && [ "$height" -ge 580 ] || { echo "window is ${geometry}, below 860x580"; exit 1; }
window_capture "$session_home/idle.png"
# The window carries the program's icon, which window managers and task bars read from it, with
# no icon theme on this bare X server.
icon=$(xprop -id "$student_window" _NET_WM_ICON | sed -n 1p)
[[ "$icon" == *"Icon ("* ]] || { echo "the window has no icon: $icon"; exit 1; }

make_test_clip "$session_home/clip.h264" 8
"$teacher" stream 127.0.0.1:"$port" "$session_home/clip.h264" >"$session_home/teacher.log" 2>&1 &
teacher_pid=$!
differing=0
for _ in $(seq 40); do
  sleep 0.25
  window_capture "$session_home/live.png"
  differing=$(pixels_differing "$session_home/idle.png" "$session_home/live.png")
  [ "$differing" -gt 40000 ] && break
done
kill "$teacher_pid" 2>/dev/null || true
wait "$teacher_pid" 2>/dev/null || true
echo "pixels changed by the broadcast: $differing of $((width * height))"
# The labels that change with a stream cover a few thousand pixels; the 640x360 pattern scaled
# into the viewport covers tens of thousands.
[ "$differing" -gt 40000 ] || { echo "the preview did not show the stream"; cat "$session_home/student.log"; exit 1; }
echo "student window shown and the broadcast appeared in its preview"

#!/usr/bin/env bash
# orvessa-teacher share captures the screen of one virtual X server and a student with a window
# on another shows it: the student's picture has the teacher's desktop in it, a blue screen with a
# red rectangle over its bottom-right quarter, in place; when the teacher's desktop changes, the
# student's picture follows.
set -euo pipefail
source "${ORVESSA_SOURCE_DIR:?}/scripts/xvfb-session.sh"
teacher="${ORVESSA_BINARY_DIR:?}/apps/orvessa-teacher"
port=$(( 20000 + RANDOM % 20000 ))

teacher_xvfb_pid=""
teacher_pid=""
teacher_stop() {
  if [ -n "$teacher_pid" ]; then kill "$teacher_pid" 2>/dev/null || true; wait "$teacher_pid" 2>/dev/null || true; fi
  if [ -n "$teacher_xvfb_pid" ]; then kill "$teacher_xvfb_pid" 2>/dev/null || true; wait "$teacher_xvfb_pid" 2>/dev/null || true; fi
  teacher_pid=""; teacher_xvfb_pid=""
}
trap 'teacher_stop; session_stop' EXIT

# The student's display.
xvfb_start
student_start "$port"

# The teacher's display: another X server, its desktop one colour (-noreset: an X server that
# resets when its last client leaves would forget the colour as soon as xsetroot has set it).
exec {teacher_display_fd}<> <(:)
Xvfb -displayfd "$teacher_display_fd" -screen 0 800x600x24 -nolisten tcp -noreset >"$session_home/teacher-xvfb.log" 2>&1 &
teacher_xvfb_pid=$!
number=""
read -r -t 30 -u "$teacher_display_fd" number || true
[ -n "$number" ] || { echo "the teacher's Xvfb did not start"; exit 1; }
teacher_display=":$number"
# An 800x600 bitmap with its bottom-right quarter set: blue where it is clear, red where it is set.
convert -size 800x600 xc:white -fill black -draw 'rectangle 400,300 799,599' "$session_home/quarter.xbm"
DISPLAY="$teacher_display" xsetroot -bitmap "$session_home/quarter.xbm" -fg '#c04020' -bg '#2080c0'

# Pixels of the student's window within a few levels of COLOUR (the picture went through YUV).
pixels_of() {
  convert "$1" -fuzz 6% -fill black +opaque "$2" -fill white -opaque "$2" \
    -format '%[fx:round(mean*w*h)]' info:
}

# "WIDTH HEIGHT X Y" of the box around the pixels of COLOUR (or of either of two colours).
box_of() {
  local file=$1
  shift
  local masks=()
  for colour in "$@"; do
    masks+=( \( -clone 0 -fuzz 6% -fill black +opaque "$colour" -fill white -opaque "$colour" \) )
  done
  convert "$file" "${masks[@]}" -delete 0 -evaluate-sequence max -format '%@' info: | tr 'x+' '  '
}

# Waits until the student's window shows at least 40000 pixels of COLOUR; prints the count.
wait_for_colour() {
  local count=0
  for _ in $(seq 60); do
    sleep 0.25
    window_capture "$session_home/live.png"
    count=$(pixels_of "$session_home/live.png" "$1")
    [ "$count" -gt 40000 ] && break
  done
  echo "$count"
}

window_capture "$session_home/idle.png"
idle_blue=$(pixels_of "$session_home/idle.png" '#2080c0')

DISPLAY="$teacher_display" "$teacher" share 127.0.0.1:"$port" --fps 15 --seconds 30 \
  >"$session_home/teacher.out" 2>"$session_home/teacher.err" &
teacher_pid=$!

blue=$(wait_for_colour '#2080c0')
echo "student window pixels of the teacher's blue desktop: $blue (before the share: $idle_blue)"
[ "$blue" -gt 40000 ] || { echo "the student did not show the teacher's screen"; cat "$session_home/teacher.err"; exit 1; }
# The whole picture and its red quarter, in the student's window. The picture fills the
# preview's width (scale pw / 800); the window may hide its bottom. The red box starts half-way
# across and 300 of the screen's rows down, and runs to the picture's right and bottom edges.
sleep 0.5
window_capture "$session_home/live.png"
read -r pw ph px py <<<"$(box_of "$session_home/live.png" '#2080c0' '#c04020')"
read -r rw rh rx ry <<<"$(box_of "$session_home/live.png" '#c04020')"
echo "picture ${pw}x${ph} at ${px},${py}; red ${rw}x${rh} at ${rx},${ry}"
near() { [ $(( $1 - $2 )) -le 3 ] && [ $(( $2 - $1 )) -le 3 ]; }
shown_height=$(( 600 * pw / 800 < ph ? 600 * pw / 800 : ph ))
[ "$pw" -gt 200 ] && near "$rx" $(( px + pw / 2 )) && near "$rw" $(( pw / 2 )) &&
  near "$ry" $(( py + 300 * pw / 800 )) && near $(( ry + rh )) $(( py + shown_height )) ||
  { echo "the student's picture is not the teacher's screen"; exit 1; }

# The desktop changes: the student's picture follows, and the old colour is gone.
DISPLAY="$teacher_display" xsetroot -solid '#c04020'
red=$(wait_for_colour '#c04020')
blue=$(pixels_of "$session_home/live.png" '#2080c0')
echo "after the change: red $red, blue $blue"
[ "$red" -gt 40000 ] && [ "$blue" -lt 1000 ] || { echo "the student's picture did not follow the teacher's screen"; exit 1; }

# Ctrl-C ends the share the way --seconds would: streamStop, and the figures.
kill -INT "$teacher_pid"
status=0
wait "$teacher_pid" || status=$?
teacher_pid=""
cat "$session_home/teacher.err" "$session_home/teacher.out"
[ "$status" -eq 0 ] || { echo "share ended with status $status"; exit 1; }
grep -q "sharing X11 display $teacher_display, screen 0, 800x600 (MIT-SHM) at 15 fps" "$session_home/teacher.err"
grep -Eq "^share: sent [0-9]+ frames .* fps of 15, " "$session_home/teacher.out"
echo "the student showed the teacher's shared screen and followed its change"

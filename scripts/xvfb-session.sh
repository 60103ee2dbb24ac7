# Sourced by the window scripts: a private virtual X server, the student with a window on it, and
# helpers to find the window, press keys and capture it. Everything runs on this machine; the
# student listens on loopback only for the teacher these scripts start.
#
#   xvfb_start [SCREEN...]  starts Xvfb on a free display, sets DISPLAY (one X screen per
#                           WxH given, 1280x800 when none)
#   student_start PORT [ARG...]
#                           starts the student with a window and a temporary home, waits for it
#                           (the build's program, or $student_program when set)
#   window_find             waits for the student's window (after it restarted itself)
#   window_capture FILE     saves the student's window as PNG
#   window_keys KEYS...     presses keys in the student's window (xdotool names: ctrl+2)
#   window_click X Y        clicks at X,Y in the student's window
#   capture_with_popups FILE NAME...
#                           saves the student's window with the menus or dialogs named over it
#   window_named NAME       the first visible window of that name (waits a few seconds)
#   dialog_press_last_button WINDOW
#                           clicks a dialog's last button (cancel or OK)
#   session_stop            ends the student and the X server (also on exit)

session_home=$(mktemp -d)
xvfb_pid=""
student_pid=""
student_window=""

session_stop() {
  local keep=${ORVESSA_KEEP_CAPTURES:-}
  if [ -n "$keep" ]; then cp "$session_home"/*.png "$keep"/ 2>/dev/null || true; fi
  # Their exit statuses are not this script's: it has said what it found already.
  if [ -n "$student_pid" ]; then kill "$student_pid" 2>/dev/null; wait "$student_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null || true; fi
  student_pid=""; xvfb_pid=""
  rm -rf "$session_home"
}
trap session_stop EXIT

xvfb_start() {
  local screens=() number=0 size attempt wanted
  for size in "${@:-1280x800}"; do screens+=(-screen "$number" "${size}x24"); number=$((number + 1)); done
  # A display number of its own, at random, rather than the lowest free one: the lowest is the one
  # a neighbouring test's X server has just given up, and a client connecting while that server
  # still winds down was seen to reach it and be refused. -noreset: a server whose last client
  # leaves resets, and refuses connections meanwhile.
  for attempt in $(seq 20); do
    wanted=$(( 100 + RANDOM % 900 ))
    [ -e "/tmp/.X$wanted-lock" ] || [ -e "/tmp/.X11-unix/X$wanted" ] && continue
    # Xvfb writes the display number to the descriptor it is given once it takes connections.
    exec {display_fd}<> <(:)
    Xvfb ":$wanted" -displayfd "$display_fd" "${screens[@]}" -nolisten tcp -noreset \
      >"$session_home/xvfb.log" 2>&1 &
    xvfb_pid=$!
    number=""
    # A loaded machine (two suites, a build) has been seen to take over ten seconds.
    for _ in $(seq 30); do
      read -r -t 1 -u "$display_fd" number || true
      [ -z "$number" ] && kill -0 "$xvfb_pid" 2>/dev/null || break
    done
    exec {display_fd}<&-
    if [ -n "$number" ]; then
      export DISPLAY=":$number"
      return 0
    fi
    # Taken after all (another server started on it meanwhile), or silent: another number.
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  done
  echo "Xvfb did not start"; cat "$session_home/xvfb.log"; return 1
}

student_start() {
  local port=$1
  shift
  HOME="$session_home" XDG_CONFIG_HOME="$session_home/config" XDG_STATE_HOME="$session_home/state" \
    XDG_RUNTIME_DIR="$session_home" SDL_AUDIODRIVER=dummy \
    "${student_program:-${ORVESSA_BINARY_DIR:?}/apps/orvessa-student}" --port "$port" \
    --student-name lab-07 --input-guard-socket "${student_guard_socket:-$session_home/input-guard.sock}" \
    "$@" >>"$session_home/student.log" 2>&1 &
  student_pid=$!
  window_find || { cat "$session_home/student.log"; return 1; }
}

# The teacher's lock (PORT, PIN) where no input guard listens on the student's socket: the X grab
# alone blocks input, the weaker lock, which the teacher's reply and the student's log say.
lock_by_x_grab_only() {
  local reply status=0
  reply=$("${ORVESSA_BINARY_DIR:?}/apps/orvessa-teacher" --classroom-pin "$2" send 127.0.0.1:"$1" lock 2>&1) ||
    status=$?
  if [ "$status" -eq 0 ] ||
    [[ "$reply" != *"lock-result partial: input blocked by the X server only (guard not installed)"* ]]; then
    echo "the teacher was not told that the X grab alone blocks input: $reply"
    return 1
  fi
  # The log is written on its own queue: a moment after the reply at most.
  for _ in $(seq 20); do
    student_log | grep -q '輸入屏蔽是較弱的一種（input blocked by the X server only (guard not installed)）' &&
      return 0
    sleep 0.1
  done
  echo "no log line says that the lock is the weaker one"
  return 1
}

window_find() {
  student_window=""
  # Up to half a minute: a sanitizer build starts slowly.
  for _ in $(seq 600); do
    student_window=$(xdotool search --onlyvisible --name '^Orvessa 學生端$' 2>/dev/null | head -1) || true
    [ -n "$student_window" ] && break
    sleep 0.05
  done
  [ -n "$student_window" ] || { echo "no student window"; return 1; }
  # Its first paint and the listener's start-up.
  sleep 1
}

window_capture() { import -window "$student_window" "$1"; }

# The student's window together with what it opened over it (a menu, a dialog: windows of
# their own), cut from the screen to the box that holds them all.
#   capture_with_popups FILE NAME_PATTERN...   (xdotool names of the other windows)
capture_with_popups() {
  local file=$1 pattern id left top right bottom
  shift
  eval "$(xdotool getwindowgeometry --shell "$student_window")"
  left=$X top=$Y right=$((X + WIDTH)) bottom=$((Y + HEIGHT))
  for pattern in "$@"; do
    for id in $(xdotool search --onlyvisible --name "$pattern" 2>/dev/null); do
      [ "$id" = "$student_window" ] && continue
      eval "$(xdotool getwindowgeometry --shell "$id")"
      [ "$X" -lt "$left" ] && left=$X
      [ "$Y" -lt "$top" ] && top=$Y
      [ $((X + WIDTH)) -gt "$right" ] && right=$((X + WIDTH))
      [ $((Y + HEIGHT)) -gt "$bottom" ] && bottom=$((Y + HEIGHT))
    done
  done
  import -window root -crop "$((right - left))x$((bottom - top))+$left+$top" +repage "$file"
}

# Presses the last button of a dialog (the alerts put "取消" or "好" there), at its bottom right.
dialog_press_last_button() {
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + WIDTH - 50)) $((Y + HEIGHT - 24)) click 1
  sleep 0.3
}

# The first visible window whose name matches, waited for a few seconds.
window_named() {
  local id=""
  for _ in $(seq 100); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1) || true
    [ -n "$id" ] && break
    sleep 0.05
  done
  echo "$id"
}

window_keys() {
  xdotool windowfocus --sync "$student_window" 2>/dev/null || true
  xdotool key --window "$student_window" "$@"
  sleep 0.3
}

window_click() {
  xdotool mousemove --window "$student_window" "$1" "$2" click 1
  sleep 0.3
}

# Where the about tab's update card shows its action button (the download, or once the update is
# ready the restart), in the window at its size on these scripts' X server.
update_button_x=60
update_button_y=295

# Pixels that differ between two captures of the same size.
# (compare exits 1 when they differ, which is the answer, not a failure.)
pixels_differing() { { compare -metric AE "$1" "$2" null: 2>&1 || true; } | cut -d' ' -f1; }

# The visible lock windows on X screen N (0, 1, ...), one "WIDTHxHEIGHT+X+Y" line each. A window
# that closes between the search and its question (an unlock, a killed program) is not counted,
# and is no error: under `set -e -o pipefail` it would end the calling script without a word.
lock_windows_on() {
  local window
  for window in $(xdotool search --screen "$1" --onlyvisible --name '^Orvessa 鎖定' 2>/dev/null || true); do
    { xwininfo -display "${DISPLAY%.*}.$1" -id "$window" 2>/dev/null || true; } |
      awk '/-geometry/ {print $2}'
  done
}

# Waits up to five seconds for `lock_windows_on SCREEN` to print EXPECTED; otherwise calls the
# test's own `fail`.
expect_lock_windows() {
  local screen=$1 expected=$2 found=""
  for _ in $(seq 50); do
    found=$(lock_windows_on "$screen" | sort | tr '\n' ' ' | sed 's/ $//')
    [ "$found" = "$expected" ] && return 0
    sleep 0.1
  done
  fail "screen $screen: lock windows [$found], expected [$expected]"
}

# The student's diagnostic log.
student_log() { cat "$session_home/state/orvessa/Orvessa-diag.log" 2>/dev/null || true; }

# A test pattern clip of `seconds` at 30 fps, 640x360.
make_test_clip() {
  ffmpeg -loglevel error -y -f lavfi -i "testsrc=size=640x360:rate=30" -t "$2" \
    -c:v libx264 -g 30 -bf 0 -f h264 "$1"
}

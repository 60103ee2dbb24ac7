#!/usr/bin/env bash
# Makes the screenshots in docs/screenshots/ from the real program: a student with its window on
# a private virtual X server, driven by the command-line teacher over loopback: every tab, the
# broadcast in the preview, the lock screen, the window's menu, relay mode, the quit dialogs and
# the update card; and the lock on a Wayland desktop (sway on its headless backend). Rerun it after a change to the window, and look at what it made:
#
#   bash scripts/screenshots.sh [BUILD_DIR]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export ORVESSA_BINARY_DIR=$(cd "${1:-$root/build}" && pwd)
out="$root/docs/screenshots"
mkdir -p "$out"
source "$root/scripts/xvfb-session.sh"
teacher="$ORVESSA_BINARY_DIR/apps/orvessa-teacher"
port=$(( 20000 + RANDOM % 20000 ))

pin="screenshot classroom pin"
xvfb_start
student_start "$port" --classroom-pin "$pin"

# Idle: every tab, before any teacher.
for tab in 1 2 3 4; do
  window_keys "ctrl+$tab"
  window_capture "$out/idle-tab$tab.png"
done

# Broadcasting: the teacher streams a test pattern; the preview shows it.
make_test_clip "$session_home/clip.h264" 20
"$teacher" --classroom-pin "$pin" stream 127.0.0.1:"$port" "$session_home/clip.h264" >/dev/null 2>&1 &
teacher_pid=$!
window_keys ctrl+1
sleep 3
window_capture "$out/broadcasting-stream.png"
window_keys ctrl+3
window_capture "$out/broadcasting-diagnostics.png"

# Locked by the teacher while broadcasting: the picture moves to the lock screen, and the main
# window's preview keeps its place empty.
"$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" lock >/dev/null
sleep 1
import -window root "$out/lock-broadcast.png"
"$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" unlock >/dev/null
sleep 0.5
window_keys ctrl+1
kill "$teacher_pid" 2>/dev/null || true
wait "$teacher_pid" 2>/dev/null || true

# The lock screen without a broadcast, then its unlock panel with a hint.
"$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" setAdminPassword - <<<"classroom-1" >/dev/null
"$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" lock >/dev/null
sleep 1
import -window root "$out/lock-idle.png"
xdotool key --clearmodifiers super+shift+u
sleep 0.7
import -window root "$out/lock-unlock-panel.png"
xdotool type --delay 20 "not-it"
xdotool key Return
sleep 0.7
import -window root "$out/lock-wrong-password.png"
"$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" unlock >/dev/null
sleep 0.5

# Ctrl+Q with an administrator password set: the quit guard asks for it. (Pressed as a keyboard
# would, through the X server's test extension: a key sent to the window itself can reach the
# prompt's field once it opens.)
xdotool windowfocus --sync "$student_window" 2>/dev/null || true
xdotool key --clearmodifiers ctrl+q
prompt=$(window_named '^需要密碼才能退出')
[ -n "$prompt" ] || { echo "no password prompt"; exit 1; }
sleep 0.3
capture_with_popups "$out/dialog-quit-password.png" '^需要密碼才能退出'
dialog_press_last_button "$prompt"
[ -z "$(xdotool search --onlyvisible --name '^需要密碼才能退出' 2>/dev/null)" ] ||
  { echo "the password prompt did not close"; exit 1; }

# The window's own menu, open (the tray menu's items, for desktops without a tray), and relay
# mode switched on from it. Last in this session: without a window manager, the window is not
# made active again after a menu, so its keyboard shortcuts stop answering.
window_click 30 11
sleep 0.5
capture_with_popups "$out/window-menu.png" '^Orvessa 學生端$'
xdotool key Escape
sleep 0.3
window_click 30 11
sleep 0.5
xdotool key Down Return
sleep 0.7
window_capture "$out/relay-mode.png"
window_click 30 11
sleep 0.5
xdotool key Down Return
sleep 0.5

# The about tab's update card, with a second student pointed at a release service on loopback
# that offers v9.9.9: the newer version found at start, its download under way, and the download
# refused because its signature does not verify.
session_stop
session_home=$(mktemp -d)
release="$session_home/release"
mkdir -p "$release"
asset="Orvessa-Student-linux-$(dpkg --print-architecture).deb"
head -c 3000000 /dev/urandom >"$release/$asset"
echo "not a signature" >"$release/$asset.sig"
echo '{}' >"$release/routes.json"
python3 "$root/tests/tools/release_server.py" "$release/routes.json" "$release/port" "$release/requests" &
server_pid=$!
trap 'session_stop; kill "$server_pid" 2>/dev/null' EXIT
for _ in $(seq 100); do [ -s "$release/port" ] && break; sleep 0.05; done
base="http://127.0.0.1:$(cat "$release/port")"
python3 "$root/tests/tools/release_routes.py" "$release/routes.json" "$base" "$release" "$asset" v9.9.9
xvfb_start
ORVESSA_UPDATE_REPOSITORY=orvessa/student ORVESSA_UPDATE_API_HOST="$base" \
  ORVESSA_UPDATE_WEB_HOST="$base" student_start "$port"
window_keys ctrl+4
window_capture "$out/update-found.png"
window_click "$update_button_x" "$update_button_y"
sleep 0.2
window_capture "$out/update-downloading.png"
sleep 2
window_capture "$out/update-refused.png"
# This student has no administrator password: Ctrl+Q is refused with the way to set one.
window_keys ctrl+1
xdotool windowfocus --sync "$student_window" 2>/dev/null || true
xdotool key --clearmodifiers ctrl+q
refusal=$(window_named '^無法退出')
[ -n "$refusal" ] || { echo "no refusal dialog"; exit 1; }
sleep 0.3
capture_with_popups "$out/dialog-quit-refused.png" '^無法退出'
dialog_press_last_button "$refusal"
session_stop

# The lock on a Wayland desktop with two outputs, as the compositor shows the whole desktop. The
# teacher hears that it is partial (no input guard yet), so its status is not this script's.
(
  source "$root/scripts/sway-session.sh"
  sway_start
  sway_student_start "$port" --classroom-pin "$pin"
  "$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" lock >/dev/null 2>&1 || true
  # Until both outputs show the lock screen's background in their top left corners.
  for _ in $(seq 20); do
    sleep 0.5
    sway_capture "$sway_home/lock-wayland.png"
    [ "$(pixel "$sway_home/lock-wayland.png" 3 3)" = "8 10 14" ] &&
      [ "$(pixel "$sway_home/lock-wayland.png" 1283 3)" = "8 10 14" ] && break
  done
  # The smaller output leaves a strip of the capture with no output at all: dark, not transparent.
  convert "$sway_home/lock-wayland.png" -background '#202020' -flatten "$out/lock-wayland.png"
)
ls -1 "$out"

# Sourced by the Wayland scripts: a private sway compositor on its headless backend (no GPU, no
# input devices, pixman rendering) with two outputs side by side, the student with a window on it,
# and helpers to find the student's windows and capture the outputs. sway refuses to run as root:
# run as root (as CI does), the compositor and the student run as the unprivileged user
# $sway_user (default nobody) with a runtime folder of its own. Nothing here leaves this machine;
# the student listens on loopback for the teacher the scripts start.
#
#   sway_start                    starts sway (HEADLESS-1 1280x800 at 0,0 and HEADLESS-2 1024x768
#                                 at 1280,0), sets WAYLAND_DISPLAY
#   sway_student_start PORT [ARG...]
#                                 starts the student with a window (no QT_QPA_PLATFORM, no
#                                 DISPLAY: it picks Wayland itself) and waits for its window
#   sway_msg ARG...               swaymsg against this sway
#   sway_windows PREFIX           one "OUTPUT WxH+X+Y FULLSCREEN SHELL" line per window whose
#                                 title begins with PREFIX
#   sway_capture FILE             a PNG of every output (grim), as the screen shows it
#   pixel FILE X Y                "R G B" of one pixel of a capture
#   sway_guard_start              starts the input guard (the real one, not as a system service)
#                                 serving $sway_user on the socket the student is given, over an
#                                 empty device folder: it never grabs this machine's own devices
#   sway_guard_log                what the guard said
#   sway_stop                     ends the student, the guard and sway (also on exit)

sway_home=$(mktemp -d)
sway_user=${sway_user:-nobody}
sway_pid=""
sway_student_pid=""
sway_guard_pid=""
# Where the student looks for the input guard: nobody listens there until sway_guard_start.
sway_guard_socket="$sway_home/guard/input-guard.sock"

# Runs a command as the session's user (directly when this shell is not root).
as_sway_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid="$(id -u "$sway_user")" --regid="$(id -g "$sway_user")" --clear-groups \
      env HOME="$sway_home/home" XDG_RUNTIME_DIR="$sway_home/runtime" "$@"
  else
    env HOME="$sway_home/home" XDG_RUNTIME_DIR="$sway_home/runtime" "$@"
  fi
}

# The same, replacing the shell it runs in: started with "&", its process is the one $! names, so
# it can be ended by that number.
exec_as_sway_user() {
  if [ "$(id -u)" -eq 0 ]; then
    exec setpriv --reuid="$(id -u "$sway_user")" --regid="$(id -g "$sway_user")" --clear-groups \
      env HOME="$sway_home/home" XDG_RUNTIME_DIR="$sway_home/runtime" "$@"
  fi
  exec env HOME="$sway_home/home" XDG_RUNTIME_DIR="$sway_home/runtime" "$@"
}

sway_stop() {
  # Their exit statuses are not this script's: it has said what it found already.
  if [ -n "$sway_student_pid" ]; then
    kill "$sway_student_pid" 2>/dev/null; wait "$sway_student_pid" 2>/dev/null || true
  fi
  if [ -n "$sway_guard_pid" ]; then
    kill "$sway_guard_pid" 2>/dev/null; wait "$sway_guard_pid" 2>/dev/null || true
  fi
  if [ -n "$sway_pid" ]; then kill "$sway_pid" 2>/dev/null; wait "$sway_pid" 2>/dev/null || true; fi
  sway_student_pid=""; sway_guard_pid=""; sway_pid=""
  rm -rf "$sway_home"
}
trap sway_stop EXIT

sway_start() {
  mkdir -p "$sway_home/home" "$sway_home/runtime" "$sway_home/captures"
  chmod 700 "$sway_home/runtime"
  # No Xwayland: the student must run as a Wayland client here, and an Xwayland display would
  # take an X display number (and its socket in /tmp/.X11-unix) from the Xvfb tests beside it.
  cat >"$sway_home/home/config" <<'CONFIG'
output HEADLESS-1 resolution 1280x800 position 0,0
output HEADLESS-2 resolution 1024x768 position 1280,0
default_border none
xwayland disable
CONFIG
  if [ "$(id -u)" -eq 0 ]; then
    chmod 755 "$sway_home"
    chown -R "$(id -u "$sway_user"):$(id -g "$sway_user")" "$sway_home/home" "$sway_home/runtime" \
      "$sway_home/captures"
  fi
  WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=2 WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    exec_as_sway_user env -u DISPLAY -u WAYLAND_DISPLAY sway -c "$sway_home/home/config" \
    >"$sway_home/sway.log" 2>&1 &
  sway_pid=$!
  local socket=""
  for _ in $(seq 100); do
    socket=$(cd "$sway_home/runtime" && ls wayland-* 2>/dev/null | grep -v '\.lock$' | head -1) || true
    [ -n "$socket" ] && [ -n "$(ls "$sway_home/runtime"/sway-ipc.* 2>/dev/null)" ] && break
    sleep 0.1
  done
  [ -n "$socket" ] || { echo "sway did not start"; cat "$sway_home/sway.log"; return 1; }
  export WAYLAND_DISPLAY="$socket"
  sway_socket=$(ls "$sway_home/runtime"/sway-ipc.* | head -1)
}

sway_msg() { as_sway_user env SWAYSOCK="$sway_socket" swaymsg "$@"; }

sway_windows() {
  sway_msg -t get_tree | python3 -c '
import json, sys
prefix = sys.argv[1]
def walk(node, output):
    if node.get("type") == "output":
        output = node["name"]
    if (node.get("name") or "").startswith(prefix) and node.get("type") in ("con", "floating_con"):
        r = node["rect"]
        print(output, "%dx%d+%d+%d" % (r["width"], r["height"], r["x"], r["y"]),
              "fullscreen" if node.get("fullscreen_mode") else "windowed", node.get("shell"))
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child, output)
walk(json.load(sys.stdin), None)' "$1"
}

sway_student_start() {
  local port=$1
  shift
  exec_as_sway_user env -u DISPLAY -u QT_QPA_PLATFORM WAYLAND_DISPLAY="$WAYLAND_DISPLAY" \
    XDG_CONFIG_HOME="$sway_home/home/config-home" XDG_STATE_HOME="$sway_home/home/state" \
    SDL_AUDIODRIVER=dummy \
    "${student_program:-${ORVESSA_BINARY_DIR:?}/apps/orvessa-student}" --port "$port" \
    --student-name lab-wl --input-guard-socket "$sway_guard_socket" "$@" >>"$sway_home/student.log" 2>&1 &
  sway_student_pid=$!
  # Up to half a minute: a sanitizer build starts slowly.
  for _ in $(seq 300); do
    [ -n "$(sway_windows 'Orvessa 學生端')" ] && break
    sleep 0.1
  done
  [ -n "$(sway_windows 'Orvessa 學生端')" ] || { echo "no student window"; cat "$sway_home/student.log"; return 1; }
  # Its first paint and the listener's start-up.
  sleep 1
}

sway_guard_start() {
  mkdir -p "$sway_home/guard/devices"
  chmod 755 "$sway_home/guard"
  "${ORVESSA_BINARY_DIR:?}/apps/orvessa-input-guard" --socket "$sway_guard_socket" \
    --user "$(id -un "$sway_user")" --devices "$sway_home/guard/devices" >>"$sway_home/guard.log" 2>&1 &
  sway_guard_pid=$!
  for _ in $(seq 50); do
    grep -q '^serving uid' "$sway_home/guard.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the input guard did not start"; cat "$sway_home/guard.log"; return 1
}

sway_guard_log() { cat "$sway_home/guard.log" 2>/dev/null || true; }

sway_capture() {
  as_sway_user grim "$sway_home/captures/capture.png"
  cp "$sway_home/captures/capture.png" "$1"
}

pixel() { convert "$1" -format "%[fx:int(255*p{$2,$3}.r)] %[fx:int(255*p{$2,$3}.g)] %[fx:int(255*p{$2,$3}.b)]" info:; }

# The student's diagnostic log.
sway_student_log() { cat "$sway_home/home/state/orvessa/Orvessa-diag.log" 2>/dev/null || true; }

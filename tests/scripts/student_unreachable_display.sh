#!/usr/bin/env bash
# A display that cannot be reached (DISPLAY naming an X server that is not there, or a Wayland
# socket that does not exist) does not abort the student: it says so in one line, runs as it would
# with --headless, serves a teacher on loopback and stops cleanly.
set -euo pipefail
student="${ORVESSA_BINARY_DIR:?}/apps/orvessa-student"
teacher="${ORVESSA_BINARY_DIR:?}/apps/orvessa-teacher"
home=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT

# An X display number no server answers on.
number=99
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done

check() {
  local name=$1
  shift
  local out="$home/$name.out" port=$(( 20000 + RANDOM % 20000 ))
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home/$name" XDG_CONFIG_HOME="$home/$name/config" \
    XDG_STATE_HOME="$home/$name/state" XDG_RUNTIME_DIR="$home" SDL_AUDIODRIVER=dummy "$@" \
    "$student" --port "$port" --student-name lab-09 >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do
    grep -q '正在監聽' "$out" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -q '正在監聽' "$out"; then
    status=0; wait "$pid" || status=$?; pid=""
    echo "$name: the student did not start (exit status $status)"; cat "$out"; exit 1
  fi
  grep -q 'cannot open the display' "$out" || { echo "$name: no line says why"; cat "$out"; exit 1; }
  grep -q 'running without a window' "$out" || { echo "$name: no line says what it does"; cat "$out"; exit 1; }
  "$teacher" send 127.0.0.1:"$port" ping "$name" >"$home/$name.teacher" 2>&1 ||
    { echo "$name: the teacher was not served"; cat "$home/$name.teacher" "$out"; exit 1; }
  grep -q "pong $name" "$home/$name.teacher" || { echo "$name: no pong"; cat "$home/$name.teacher"; exit 1; }
  kill -TERM "$pid"
  status=0; wait "$pid" || status=$?; pid=""
  [ "$status" -eq 0 ] || { echo "$name: exit status $status after SIGTERM"; cat "$out"; exit 1; }
  echo "$name: $(grep -m1 'cannot open the display' "$out")"
}

check x11 DISPLAY=":$number"
check wayland WAYLAND_DISPLAY="orvessa-missing-wayland-$$"
check both DISPLAY=":$number" WAYLAND_DISPLAY="orvessa-missing-wayland-$$"
echo "an unreachable display is said in one line and the student serves without a window"

#!/usr/bin/env bash
# The student service as its own user: its state folder is made 0700 and its preference file
# 0600, so another user reads neither; a teacher's lock is persisted there and survives a restart
# of the service; a process outside every login session that connects to the agent socket is
# refused with one log line, and the lock is unchanged by it.
set -euo pipefail
service="${ORVESSA_BINARY_DIR:?}/apps/orvessa-studentd"
teacher="${ORVESSA_BINARY_DIR}/apps/orvessa-teacher"
tmp=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 0755 "$tmp"
port=$(( 20000 + RANDOM % 20000 ))
pin="lab pin for the service lock"
folder="$tmp/service"
state="$folder/state"
mkdir "$folder"
fail() { echo "$1"; tail -20 "$tmp/out" 2>/dev/null; exit 1; }

# Root runs the service as a scratch user, as systemd runs it as `orvessa`; anyone else as itself.
as_service=()
if [ "$(id -u)" -eq 0 ]; then
  "$service" --state-dir "$state" --version >/dev/null
  status=0; "$service" --state-dir "$state" >"$tmp/root-out" 2>&1 || status=$?
  [ "$status" -ne 0 ] && grep -q 'run as the orvessa user' "$tmp/root-out" ||
    fail "the service ran as root: $(cat "$tmp/root-out")"
  [ ! -e "$state" ] || fail "the service refused root but made its state folder first"
  chown 65534:65534 "$folder"
  as_service=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

start() {
  : >"$tmp/out"
  env -u XDG_CONFIG_HOME -u XDG_STATE_HOME "${as_service[@]}" "$service" --state-dir "$state" \
    --agent-socket "$folder/agent.sock" --input-guard-socket "$folder/no-guard.sock" \
    --port "$port" --classroom-pin "$pin" >"$tmp/out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q '等待工作階段代理程式連線' "$tmp/out" && break; sleep 0.05; done
  grep -q '等待工作階段代理程式連線' "$tmp/out" || fail "the service did not start"
}

start
[ "$(stat -c %a "$state")" = 700 ] || fail "state folder mode $(stat -c %a "$state")"
[ "$(stat -c %a "$state/preferences.json")" = 600 ] ||
  fail "preference file mode $(stat -c %a "$state/preferences.json")"
[ "$(stat -c %a "$state/Orvessa-diag.log")" = 600 ] ||
  fail "diagnostic log mode $(stat -c %a "$state/Orvessa-diag.log")"
[ -S "$folder/agent.sock" ] || fail "no agent socket at $folder/agent.sock"

answer=$("$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" lock 2>&1) || true
# No agent shows the lock and no guard blocks input: the teacher is told so, not "locked".
[[ "$answer" == *"lock-result partial:"* ]] || fail "the teacher's answer: $answer"
grep -q '"kiosk.lockPersisted": *true' "$state/preferences.json" || fail "the lock was not persisted"

if [ "$(id -u)" -eq 0 ]; then
  # Another user (a student) reads nothing of the service's state and writes nothing into it.
  for file in "$state/preferences.json" "$state/Orvessa-diag.log"; do
    if setpriv --reuid=65533 --regid=65533 --clear-groups cat "$file" >/dev/null 2>&1; then
      fail "another user can read $file"
    fi
  done
  if setpriv --reuid=65533 --regid=65533 --clear-groups touch "$state/planted" 2>/dev/null; then
    fail "another user can write into the state folder"
  fi
  # A process in no login session is refused at the agent socket, with one log line.
  setpriv --reuid=65533 --regid=65533 --clear-groups /usr/bin/python3 - "$folder/agent.sock" <<'CLIENT' ||
import socket, sys
client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
client.settimeout(5)
client.connect(sys.argv[1])
received = b""
while True:
    chunk = client.recv(4096)
    if not chunk:
        break
    received += chunk
sys.exit(0 if received else 1)
CLIENT
    fail "the agent socket did not answer and close for a process in no session"
  for _ in $(seq 50); do grep -q '拒絕代理程式連線' "$state/Orvessa-diag.log" && break; sleep 0.1; done
  [ "$(grep -c '拒絕代理程式連線' "$state/Orvessa-diag.log")" -eq 1 ] ||
    fail "the refusal is not one log line: $(grep '代理程式' "$state/Orvessa-diag.log")"
fi

# Stopped (the service manager's SIGTERM) and started again: the lock comes back.
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
grep -q '"kiosk.lockPersisted": *true' "$state/preferences.json" || fail "the stop ended the lock"
start
for _ in $(seq 60); do grep -q '偵測到上次為鎖定狀態，自動恢復 Kiosk 鎖定' "$tmp/out" && break; sleep 0.1; done
grep -q '偵測到上次為鎖定狀態，自動恢復 Kiosk 鎖定' "$tmp/out" || fail "the lock was not restored"
echo "service: private state folder and files, lock persisted and restored, stranger refused at the agent socket"

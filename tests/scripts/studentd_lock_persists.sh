#!/usr/bin/env bash
# The student service as its own user: its state folder is made 0700 and its preference file
# 0600, so another user reads neither; a teacher's lock is persisted there and survives a restart
# of the service. A session agent (a small client of the local channel here, its session vouched
# for by the service's test option in place of logind) is told the lock at once; a second agent
# of the same session is refused; killing the agent leaves the lock as it was, and the next
# agent is told at once. A process outside every login session is refused with one log line.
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
service_uid=$(id -u)
if [ "$(id -u)" -eq 0 ]; then
  service_uid=65534
  "$service" --state-dir "$state" --version >/dev/null
  status=0; "$service" --state-dir "$state" >"$tmp/root-out" 2>&1 || status=$?
  [ "$status" -ne 0 ] && grep -q 'run as the orvessa user' "$tmp/root-out" ||
    fail "the service ran as root: $(cat "$tmp/root-out")"
  [ ! -e "$state" ] || fail "the service refused root but made its state folder first"
  chown 65534:65534 "$folder"
  as_service=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi

# The test's own admission is refused unless the environment asks for it too.
status=0
env -u ORVESSA_TEST_ADMIT_UID "${as_service[@]}" "$service" --state-dir "$state" \
  --test-session-uid "$service_uid" >"$tmp/stray" 2>&1 || status=$?
[ "$status" -ne 0 ] && grep -q 'for tests only' "$tmp/stray" ||
  fail "the test option was taken without the test's environment: $(cat "$tmp/stray")"

start() {
  : >"$tmp/out"
  env -u XDG_CONFIG_HOME -u XDG_STATE_HOME ORVESSA_TEST_ADMIT_UID="$service_uid" \
    "${as_service[@]}" "$service" --state-dir "$state" \
    --agent-socket "$folder/agent.sock" --input-guard-socket "$folder/no-guard.sock" \
    --port "$port" --classroom-pin "$pin" --test-session-uid "$service_uid" >"$tmp/out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q '等待工作階段代理程式連線' "$tmp/out" && break; sleep 0.05; done
  grep -q '等待工作階段代理程式連線' "$tmp/out" || fail "the service did not start"
}

# A session agent: greets, then prints each control message the service sends as one JSON line,
# a refusal as "refused REASON", and "closed" at the end.
cat >"$tmp/agent.py" <<'AGENT'
import json, socket, struct, sys
link = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
link.connect(sys.argv[1])
try:
    link.sendall(bytes([1]) + struct.pack(">I", 6) + b"ORVA" + struct.pack(">H", 1))
except (BrokenPipeError, ConnectionResetError):
    pass  # a refused agent may be closed on before it greets: the reason is still there to read
def read(count):
    data = b""
    while len(data) < count:
        part = link.recv(count - len(data))
        if not part:
            return None
        data += part
    return data
while True:
    header = read(5)
    if header is None:
        break
    payload = read(struct.unpack(">I", header[1:])[0])
    if payload is None:
        break
    if header[0] == 2:
        print("refused " + payload.decode(), flush=True)
        break
    if header[0] == 3 and payload.startswith(b"ORVC"):
        print(json.dumps(json.loads(payload[4:]), ensure_ascii=False, sort_keys=True), flush=True)
    if header[0] == 4:
        break
print("closed", flush=True)
AGENT
agents=()
run_agent() {  # NAME: the agent's lines go to $tmp/NAME
  "${as_service[@]}" /usr/bin/python3 "$tmp/agent.py" "$folder/agent.sock" >"$tmp/$1" 2>&1 &
  agents+=($!)
  eval "agent_$1=$!"
}
wait_for() {  # FILE TEXT
  for _ in $(seq 100); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
trap 'for a in "${agents[@]}"; do kill -9 "$a" 2>/dev/null || true; done; cleanup' EXIT

start
# Not the system user `orvessa` here: the service says once that it can be ended.
[ "$(grep -c '學生服務未以 orvessa 系統使用者執行' "$tmp/out")" = 1 ] ||
  fail "the service did not say once that the person at the computer can end it"
[ "$(stat -c %a "$state")" = 700 ] || fail "state folder mode $(stat -c %a "$state")"
[ "$(stat -c %a "$state/preferences.json")" = 600 ] ||
  fail "preference file mode $(stat -c %a "$state/preferences.json")"
[ "$(stat -c %a "$state/Orvessa-diag.log")" = 600 ] ||
  fail "diagnostic log mode $(stat -c %a "$state/Orvessa-diag.log")"
[ -S "$folder/agent.sock" ] || fail "no agent socket at $folder/agent.sock"

answer=$("$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" lock 2>&1) || true
# No agent shows the lock and no guard blocks input: the teacher is told so, not "locked".
[[ "$answer" == *"lock-result partial: no screen covered (no session agent); input not blocked"* ]] ||
  fail "the teacher's answer: $answer"
grep -q '"kiosk.lockPersisted": *true' "$state/preferences.json" || fail "the lock was not persisted"

# The agent arriving after the lock is told it at once: its first message is the whole state.
locked='"kind": "state", "locked": "true"'
run_agent first
wait_for "$tmp/first" "$locked" || fail "the first agent was not told the lock: $(cat "$tmp/first")"
head -1 "$tmp/first" | grep -qF "$locked" || fail "the agent's first message: $(head -1 "$tmp/first")"
grep -qF '"kind": "logLine"' "$tmp/first" || fail "the agent got no log lines"
# One agent per session: a second one is told why not.
run_agent second
wait_for "$tmp/second" "refused" || fail "a second agent of the session was served: $(cat "$tmp/second")"
# The agent is killed: the lock stands, and the next agent is told it at once.
kill -9 "$agent_first"; wait "$agent_first" 2>/dev/null || true
wait_for "$state/Orvessa-diag.log" "工作階段代理程式已離線" || fail "the agent's loss was not noticed"
grep -q '"kiosk.lockPersisted": *true' "$state/preferences.json" || fail "the agent's kill ended the lock"
run_agent third
wait_for "$tmp/third" "$locked" || fail "the next agent was not told the lock: $(cat "$tmp/third")"
head -1 "$tmp/third" | grep -qF "$locked" || fail "the next agent's first message: $(head -1 "$tmp/third")"
# With an agent showing it, the lock covers the session's screens; input is still free here.
answer=$("$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" lock 2>&1) || true
[[ "$answer" == *"lock-result partial: input not blocked"* && "$answer" != *"no screen"* ]] ||
  fail "the teacher's answer with an agent: $answer"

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
  wait_for "$state/Orvessa-diag.log" "uid 65533" || true
  [ "$(grep -c '拒絕代理程式連線.*uid 65533' "$state/Orvessa-diag.log")" -eq 1 ] ||
    fail "the refusal is not one log line: $(grep '代理程式' "$state/Orvessa-diag.log")"
fi

# Stopped (the service manager's SIGTERM) and started again: the lock comes back.
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
grep -q '"kiosk.lockPersisted": *true' "$state/preferences.json" || fail "the stop ended the lock"
start
for _ in $(seq 60); do grep -q '偵測到上次為鎖定狀態，自動恢復 Kiosk 鎖定' "$tmp/out" && break; sleep 0.1; done
grep -q '偵測到上次為鎖定狀態，自動恢復 Kiosk 鎖定' "$tmp/out" || fail "the lock was not restored"
echo "service: private state folder and files; lock persisted, told to each agent at once, kept when the agent is killed, restored after a restart; second agent and stranger refused"

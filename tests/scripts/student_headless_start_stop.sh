#!/usr/bin/env bash
# A headless student prints its on-screen log to a pipe line by line, writes its start to the
# diagnostic log under XDG_STATE_HOME, and stops cleanly on SIGTERM and on SIGINT. Where the
# student service is not installed (no agent socket), it says once that anyone can end it.
set -euo pipefail
student="${ORVESSA_BINARY_DIR:?}/apps/orvessa-student"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT

"$student" --help | grep -q -- '--classroom-pin'
"$student" --version | grep -Eq '^orvessa-student [0-9]+\.[0-9]+\.[0-9]+$'

for signal in TERM INT; do
  out="$home/out-$signal"
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" \
    "$student" --headless --port 0 --agent-socket "$home/no-service.sock" >"$out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q '正在監聽' "$out" && break; sleep 0.05; done
  grep -q '正在監聽' "$out" || { echo "no listening line on standard output"; cat "$out"; exit 1; }
  kill -"$signal" "$pid"
  status=0; wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { echo "exit status $status after SIG$signal"; exit 1; }
  log="$home/state/orvessa/Orvessa-diag.log"
  grep -Eq '^\[orvessa-student\] \[[0-9T:.+-]+(Z|[+-][0-9]{2}:[0-9]{2})\] orvessa-student started' "$log"
  grep -q "stopping on SIG$signal" "$log"
  notice="⚠️ 此電腦未安裝學生服務：使用這台電腦的人可以結束本程式"
  [ "$(grep -c "$notice" "$out")" -eq 1 ] || { echo "the notice is not said once on screen"; cat "$out"; exit 1; }
  [ "$(grep -c "$notice" "$log")" -eq 1 ] || { echo "the notice is not said once in the log"; exit 1; }
  rm -rf "$home/state"
done

# With the service installed (its socket present) the notice would be untrue: not said.
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$home/agent.sock"
out="$home/out-installed"
HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" \
  "$student" --headless --port 0 --agent-socket "$home/agent.sock" >"$out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q '正在監聽' "$out" && break; sleep 0.05; done
kill -TERM "$pid"; wait "$pid" || true
grep -q '正在監聽' "$out" || { echo "no listening line on standard output"; cat "$out"; exit 1; }
if grep -q "此電腦未安裝學生服務" "$out"; then echo "the notice was said with the service installed"; exit 1; fi
echo "headless student started and stopped cleanly on SIGTERM and SIGINT"

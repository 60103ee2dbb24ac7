#!/usr/bin/env bash
# A teacher's lock on a headless student: no screen is covered, and the student says so on its
# terminal and in its diagnostic log, and answers the teacher with a partial lock, not a whole
# one; the lock is kept and persisted all the same, and a restart brings it back.
set -euo pipefail
student="${ORVESSA_BINARY_DIR:?}/apps/orvessa-student"
teacher="${ORVESSA_BINARY_DIR}/apps/orvessa-teacher"
home=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
port=$(( 20000 + RANDOM % 20000 ))
pin="lab pin for the headless lock"
noScreen='鎖定已生效，但這台電腦沒有可覆蓋的螢幕（無顯示器）：畫面未被遮蓋，鎖定狀態照常保存'
fail() { echo "$1"; cat "$home/out" 2>/dev/null | tail -20; exit 1; }

start() {
  : >"$home/out"
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" \
    XDG_RUNTIME_DIR="$home" "$student" --headless --port "$port" --classroom-pin "$pin" \
    >"$home/out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q '正在監聽' "$home/out" && break; sleep 0.05; done
  grep -q '正在監聽' "$home/out" || fail "the headless student did not start"
}

start
status=0
answer=$("$teacher" --classroom-pin "$pin" send 127.0.0.1:"$port" lock 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "a lock that covers no screen was reported done: $answer"
[[ "$answer" == *"lock-result partial: no screen covered (no display)"* ]] ||
  fail "the teacher was not told that no screen is covered: $answer"
grep -qF "$noScreen" "$home/out" || fail "the terminal does not say that no screen is covered"
grep -qF "$noScreen" "$home/state/orvessa/Orvessa-diag.log" || fail "the log does not say it either"
grep -q '"kiosk.lockPersisted": *true' "$home/config/orvessa/preferences.json" ||
  fail "the lock was not persisted: $(cat "$home/config/orvessa/preferences.json")"

# Stopped and started again: the lock comes back, and says again that it covers nothing.
kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
start
for _ in $(seq 60); do grep -qF "$noScreen" "$home/out" && break; sleep 0.1; done
grep -q '偵測到上次為鎖定狀態，自動恢復 Kiosk 鎖定' "$home/out" || fail "the lock was not restored"
grep -qF "$noScreen" "$home/out" || fail "the restored lock does not say that no screen is covered"
echo "headless lock: kept and persisted, said to cover no screen on the terminal, in the log and to the teacher"

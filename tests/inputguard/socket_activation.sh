#!/usr/bin/env bash
# orvessa-input-guard started the way systemd's .socket unit starts it: the listening socket
# handed over as fd 3 (LISTEN_FDS, LISTEN_PID), here by systemd-socket-activate. It serves its
# user's grab and release (on a device folder with no devices), refuses a peer of another uid
# (run with setpriv when root), and will not start without a socket of its own.
set -euo pipefail
fail() { echo "$*" >&2; exit 1; }
guard="${ORVESSA_BINARY_DIR:?}/apps/orvessa-input-guard"
work=$(mktemp -d)
chmod 0755 "$work"
guard_pid=
trap '[ -n "$guard_pid" ] && kill "$guard_pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir "$work/devices"
# The system's own Python: a stranger's uid must be able to run it (not a copy under /root).
python=/usr/bin/python3

# One request and its answer: the answer's type, code and value.
cat >"$work/ask.py" <<'PY'
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
for request in sys.argv[2:]:
    try:
        s.sendall(struct.pack('<BBHi', 1, int(request), 0, 0))
    except (BrokenPipeError, ConnectionResetError):
        pass  # a guard that refused us has hung up; its refusal is still there to read
    answer = b''
    while len(answer) < 8:
        chunk = s.recv(8 - len(answer))
        if not chunk:
            break
        answer += chunk
    if len(answer) < 8:
        print('closed')
        break
    version, kind, code, value = struct.unpack('<BBHi', answer)
    print(f'{kind:#x} {code} {value}')
PY

LISTEN_PID=1 LISTEN_FDS=1 "$guard" --user "$(id -un)" 2>"$work/no-socket.log" &&
  fail "the guard started with a socket meant for another process"
grep -q "no socket from systemd" "$work/no-socket.log" ||
  fail "no reason given for not starting: $(cat "$work/no-socket.log")"

systemd-socket-activate -l "$work/guard.sock" \
  "$guard" --user "$(id -un)" --devices "$work/devices" 2>"$work/guard.log" &
guard_pid=$!
for _ in $(seq 100); do [ -S "$work/guard.sock" ] && break; sleep 0.05; done
[ -S "$work/guard.sock" ] || fail "systemd-socket-activate made no socket"
# Open to all, so that the guard's peer check, not the file's mode, turns the stranger away.
chmod 0666 "$work/guard.sock"

answers=$("$python" "$work/ask.py" "$work/guard.sock" 1 2)
[ "$answers" = "$(printf '0x81 0 0\n0x82 0 0')" ] ||
  fail "grab and release were answered '$answers' (guard log: $(cat "$work/guard.log"))"

if [ "$(id -u)" -eq 0 ]; then
  refused=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$python" "$work/ask.py" "$work/guard.sock" 1)
  [ "$refused" = "0x84 1 0" ] || fail "a peer of uid 65534 was answered '$refused', not refused"
  grep -q "refused peer pid [0-9]* uid 65534" "$work/guard.log" || fail "the refused peer is not logged"
fi
echo "socket-activated guard: serves its user, refuses others, needs a socket"

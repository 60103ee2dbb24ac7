#!/usr/bin/env bash
# Our peer link against implementations we did not write: Python's websockets client exchanges
# binary messages with our server, and OpenSSL's s_client completes a TLS 1.2 PSK handshake with
# our TLS listener (and a WebSocket upgrade through it), and fails with a wrong key.
set -euo pipefail
echo_server="${ORVESSA_BINARY_DIR:?}/tests/tool_peer_echo"
work=$(mktemp -d)
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

start_server() {  # start_server NAME [ARGS...] -> port in $port
  local name=$1; shift
  mkfifo "$work/$name.in"
  "$echo_server" "$@" <"$work/$name.in" >"$work/$name.out" 2>&1 &
  pids+=($!)
  exec {holder}>"$work/$name.in"
  for _ in $(seq 100); do grep -q '^port ' "$work/$name.out" && break; sleep 0.05; done
  port=$(sed -n 's/^port //p' "$work/$name.out")
  [ -n "$port" ] || { echo "$name did not start"; cat "$work/$name.out"; exit 1; }
}

start_server plain
/usr/bin/python3 - "$port" <<'PY'
import asyncio, json, sys
import websockets

async def main(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/") as ws:
        frame = b"FZFR" + b"FZHV" + bytes([1]) + bytes(range(200)) * 300
        await ws.send(frame)
        echoed = await asyncio.wait_for(ws.recv(), 5)
        assert echoed == frame, "video frame did not come back whole"
        command = json.dumps({"type": "ping", "senderID": "py", "senderName": "Python",
                              "payload": "7", "timestamp": 800000000.5}).encode()
        await ws.send(command)
        reply = json.loads(await asyncio.wait_for(ws.recv(), 5))
        assert reply["type"] == "ping" and reply["payload"] == "7", reply
        await ws.ping()
    print("python websockets client exchanged binary messages with our server")

asyncio.run(main(int(sys.argv[1])))
PY

key=$(printf '%02x' $(seq 1 32))
wrong=$(printf '%02x' $(seq 2 33))
start_server tls --psk-hex "$key"
handshake() {  # handshake KEY -> s_client output
  printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n' |
    timeout 10 openssl s_client -connect "127.0.0.1:$port" -psk "$1" \
      -psk_identity fyplwzg-fwvcfmqqg-hrf -cipher PSK-AES128-GCM-SHA256 -tls1_2 \
      -ign_eof 2>&1 || true
}
good=$(handshake "$key")
grep -q 'Cipher is PSK-AES128-GCM-SHA256' <<<"$good" || { echo "$good"; echo "no PSK cipher"; exit 1; }
grep -q '101 Switching Protocols' <<<"$good" || { echo "$good"; echo "no WebSocket upgrade over TLS"; exit 1; }
bad=$(handshake "$wrong")
# With a wrong key our server cannot check the client's Finished message and answers with an alert.
if grep -q '101 Switching Protocols' <<<"$bad" || ! grep -q 'alert' <<<"$bad"; then
  echo "$bad"; echo "a wrong key was not refused"; exit 1
fi
echo "openssl s_client: PSK-AES128-GCM-SHA256 with the right key, refused with a wrong one"

# A binary message both ways through OpenSSL's TLS-PSK client: the WebSocket frames are made here
# by hand, so neither the TLS nor the framing on this side is our link's code.
/usr/bin/python3 - "$port" "$key" <<'PY'
import os, struct, subprocess, sys

port, key = sys.argv[1], sys.argv[2]
client = subprocess.Popen(
    ["openssl", "s_client", "-quiet", "-connect", f"127.0.0.1:{port}", "-psk", key,
     "-psk_identity", "fyplwzg-fwvcfmqqg-hrf", "-cipher", "PSK-AES128-GCM-SHA256", "-tls1_2"],
    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

def read_exactly(count):
    data = b""
    while len(data) < count:
        chunk = client.stdout.read(count - len(data))
        if not chunk:
            sys.exit("connection ended early")
        data += chunk
    return data

client.stdin.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   b"Sec-WebSocket-Version: 13\r\n\r\n")
client.stdin.flush()
response = b""
while not response.endswith(b"\r\n\r\n"):
    response += read_exactly(1)
assert b" 101 " in response.split(b"\r\n")[0], response

payload = b"FZFR" + b"FZHV" + bytes([1]) + os.urandom(300)
mask = os.urandom(4)
masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
client.stdin.write(bytes([0x82, 0x80 | 126]) + struct.pack(">H", len(payload)) + mask + masked)
client.stdin.flush()

first, second = read_exactly(2)
assert first == 0x82, f"expected a binary frame, got opcode byte {first:#x}"
length = second & 0x7F
if length == 126:
    length = struct.unpack(">H", read_exactly(2))[0]
assert read_exactly(length) == payload, "the echoed message differs"
client.kill()
print("binary WebSocket message exchanged over TLS-PSK with OpenSSL's client")
PY

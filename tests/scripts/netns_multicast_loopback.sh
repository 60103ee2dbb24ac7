#!/usr/bin/env bash
# The namespace runner gives a world with only loopback, where a multicast datagram sent to a
# group reaches a receiver that joined it.
set -euo pipefail
root=${ORVESSA_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
"$root/scripts/netns-run.sh" python3 - <<'PY'
import socket, struct, subprocess, sys

links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout
names = [line.split(":")[1].strip() for line in links.strip().splitlines()]
if names != ["lo"]:
    sys.exit(f"expected only loopback in the namespace, found {names}")

group, port = "239.255.42.99", 7000
receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
receiver.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
receiver.bind(("", port))
membership = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("127.0.0.1"))
receiver.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
receiver.settimeout(5)

sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
sender.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
sender.sendto(b"FZMP hello", (group, port))

data, source = receiver.recvfrom(2048)
if data != b"FZMP hello":
    sys.exit(f"unexpected datagram {data!r}")
print("multicast datagram crossed loopback inside the private namespace")
PY

#!/usr/bin/env bash
# Prints the configuration of a private D-Bus system bus listening on SOCKET, open to every
# client: the bus that DNS-SD tests start (with their own avahi-daemon) inside a private
# network namespace, so nothing touches the machine's real bus.
#   scripts/private-bus-config.sh SOCKET > bus.conf
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 SOCKET" >&2
  exit 2
fi
cat <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

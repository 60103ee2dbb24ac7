#pragma once

#include <string>

namespace orvessa {

// One IPv4 address of a network interface, with the facts the local-address choice needs.
struct NetworkInterfaceRecord {
  std::string name;     // "enp3s0", "wlan0", "tun0"
  std::string address;  // numeric IPv4 text
  bool up = false;
  bool running = false;
  bool loopback = false;
  // A real Ethernet or Wi-Fi device (built in or plugged in), as opposed to a bridge, VPN tunnel
  // or container link: the Linux stand-in for the "en" interfaces of other systems.
  bool physical = false;
};

}  // namespace orvessa

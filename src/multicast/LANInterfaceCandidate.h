#pragma once

#include <cstdint>
#include <string>

namespace orvessa {

// One IPv4 address of a local interface that multicast could use, with the three facts the
// ranking in MulticastTransport::selectBestLANInterfaceAddr weighs. Every record in a candidate
// list is already a physical Ethernet or Wi-Fi interface (LANInterfaceFacts filters the rest).
struct LANInterfaceCandidate {
  std::string name;        // kernel interface name ("enp3s0", "wlan0")
  std::uint32_t addr = 0;  // IPv4 address, network byte order
  bool isWiredEthernet = false;
  bool isPrimary = false;  // carries the IPv4 default route
  bool linkActive = true;  // carrier present, or unknown
};

}  // namespace orvessa

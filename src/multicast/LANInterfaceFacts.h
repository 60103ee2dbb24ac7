#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "multicast/LANInterfaceCandidate.h"

namespace orvessa {

// Where the multicast interface choice gets its facts on Linux: the interface addresses from
// getifaddrs, the kind of each interface and its carrier from sysfs, the primary interface from
// the IPv4 routing table. The two roots are parameters so tests can point them at a fake tree.
//
// "A LAN interface" is a physical Ethernet or Wi-Fi device: it has a `device` link in sysfs and
// the Ethernet link type. Bridges, tunnels, VPNs and containers' veth pairs have no device and
// never take part.
class LANInterfaceFacts {
 public:
  // One IPv4 address of an interface as the system lists it.
  struct InterfaceAddress {
    std::string name;         // may carry an alias label ("eth0:1")
    unsigned flags = 0;       // IFF_* flags
    std::uint32_t addr = 0;   // network byte order
  };

  struct Roots {
    std::filesystem::path sysfs = "/sys";
    std::filesystem::path proc = "/proc";
  };

  enum class Kind { notLAN, wiredEthernet, wifi };

  // Every IPv4 interface address, in the system's listing order; empty when listing fails.
  static std::vector<InterfaceAddress> listInterfaceAddresses();

  // The candidates among `listing`, in its order: up, running, multicast-capable, not loopback,
  // a LAN interface, and an address that is not 0.0.0.0, 255.255.255.255 or link-local.
  static std::vector<LANInterfaceCandidate> gatherCandidates(
      const std::vector<InterfaceAddress>& listing, const Roots& roots);

  static Kind interfaceKind(const std::filesystem::path& sysfsRoot, std::string_view name);
  // Carrier present; true when the carrier cannot be read (an interface we cannot judge is not
  // ruled out).
  static bool linkActive(const std::filesystem::path& sysfsRoot, std::string_view name);
  // The interface of the IPv4 default route with the lowest metric, if any.
  static std::optional<std::string> primaryInterfaceName(const std::filesystem::path& procRoot);

  // 0.0.0.0, 255.255.255.255 and 169.254.0.0/16 are never used for multicast.
  static bool isUsableAddress(std::uint32_t addr);

  LANInterfaceFacts() = delete;
};

}  // namespace orvessa

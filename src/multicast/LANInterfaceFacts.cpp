/*
 * Turns the system's IPv4 interface list into multicast candidates on Linux.
 * listInterfaceAddresses takes a snapshot from getifaddrs. gatherCandidates filters that snapshot
 * by flags and address, then asks interfaceKind and linkActive about each survivor, and reads the
 * route table through primaryInterfaceName at most once per call. Every sysfs lookup goes through
 * deviceFolder, so an alias such as "eth0:1" is judged by eth0's folder. An unreadable file gives
 * a default instead of an error: not LAN for the kind, active for the carrier, no primary for the
 * route table.
 */
#include "multicast/LANInterfaceFacts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace orvessa {

namespace {

// The only link type interfaceKind accepts; Wi-Fi is told apart afterwards by its wireless
// folders, not by this number.
constexpr int ethernetLinkType = 1;  // ARPHRD_ETHER, also what Wi-Fi devices report
// Bit tested in the hex Flags column of net/route; a default route without it is skipped.
constexpr unsigned long routeUpFlag = 0x1;  // RTF_UP

// The device folder of an interface, or nothing for a name that could climb out of the tree. An
// alias label ("eth0:1") belongs to its device.
std::optional<std::filesystem::path> deviceFolder(const std::filesystem::path& sysfsRoot,
                                                  std::string_view name) {
  // Cut at the first ':' so an alias label shares its device's folder; with no ':' find returns
  // npos and substr keeps the whole name.
  name = name.substr(0, name.find(':'));
  // Rejecting "." and ".." and any '/' keeps the joined path exactly one level under class/net.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return sysfsRoot / "class" / "net" / std::string(name);
}

bool pathExists(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload reports an unreadable path as false instead of throwing.
  return std::filesystem::exists(path, error);
}

}  // namespace

std::vector<LANInterfaceFacts::InterfaceAddress> LANInterfaceFacts::listInterfaceAddresses() {
  std::vector<InterfaceAddress> listing;
  ifaddrs* list = nullptr;
  // On failure the list is never filled, so there is nothing to free and the empty listing is
  // returned.
  if (::getifaddrs(&list) != 0) return listing;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries with no address and non-IPv4 families are dropped; an interface with several IPv4
    // addresses yields one entry per address.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // The name is copied into a std::string before freeifaddrs releases the list.
    listing.push_back({entry->ifa_name != nullptr ? entry->ifa_name : "", entry->ifa_flags,
                       address->sin_addr.s_addr});
  }
  ::freeifaddrs(list);
  return listing;
}

std::vector<LANInterfaceCandidate> LANInterfaceFacts::gatherCandidates(
    const std::vector<InterfaceAddress>& listing, const Roots& roots) {
  std::vector<LANInterfaceCandidate> candidates;
  // Outer optional: whether the route table was read yet; inner: its answer. The file stays unread
  // when no entry passes the filters, and is read once however many do.
  std::optional<std::optional<std::string>> primary;  // read once, only when needed
  for (const InterfaceAddress& entry : listing) {
    const unsigned wanted = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    // All three flags must be set: UP and MULTICAST without RUNNING fail the equality.
    if ((entry.flags & wanted) != wanted || (entry.flags & IFF_LOOPBACK) != 0) continue;
    if (!isUsableAddress(entry.addr)) continue;
    const Kind kind = interfaceKind(roots.sysfs, entry.name);
    if (kind == Kind::notLAN) continue;
    if (!primary) primary = primaryInterfaceName(roots.proc);
    // The route table names devices, not aliases, so "eth0:1" counts as primary when eth0 carries
    // the chosen default route.
    const std::string device = entry.name.substr(0, entry.name.find(':'));
    candidates.push_back({entry.name, entry.addr, kind == Kind::wiredEthernet,
                          *primary && **primary == device, linkActive(roots.sysfs, entry.name)});
  }
  return candidates;
}

LANInterfaceFacts::Kind LANInterfaceFacts::interfaceKind(const std::filesystem::path& sysfsRoot,
                                                         std::string_view name) {
  const auto folder = deviceFolder(sysfsRoot, name);
  // A folder without a device link is never a candidate, whatever its type.
  if (!folder || !pathExists(*folder / "device")) return Kind::notLAN;
  std::ifstream typeFile(*folder / "type");
  int type = 0;
  // A missing or non-numeric type file leaves the stream failed, which also counts as not LAN.
  if (!(typeFile >> type) || type != ethernetLinkType) return Kind::notLAN;
  if (pathExists(*folder / "wireless") || pathExists(*folder / "phy80211")) return Kind::wifi;
  return Kind::wiredEthernet;
}

bool LANInterfaceFacts::linkActive(const std::filesystem::path& sysfsRoot,
                                   std::string_view name) {
  const auto folder = deviceFolder(sysfsRoot, name);
  if (!folder) return true;
  // Reading the carrier of a downed interface fails (EINVAL): that counts as unknown.
  std::ifstream carrierFile(*folder / "carrier");
  int carrier = 0;
  if (!(carrierFile >> carrier)) return true;
  return carrier != 0;
}

std::optional<std::string> LANInterfaceFacts::primaryInterfaceName(
    const std::filesystem::path& procRoot) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT, addresses in hex.
  std::ifstream routes(procRoot / "net" / "route");
  std::string line;
  // A missing or empty file has no heading line and gives no primary interface.
  if (!std::getline(routes, line)) return std::nullopt;  // the heading
  std::optional<std::string> best;
  unsigned long bestMetric = std::numeric_limits<unsigned long>::max();
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name;
    unsigned long destination = 0, gateway = 0, flags = 0, refCount = 0, use = 0, metric = 0,
                  mask = 0;
    // Destination, Gateway and Flags are hex, RefCnt, Use and Metric decimal, Mask hex again; MTU,
    // Window and IRTT are never read.
    fields >> name >> std::hex >> destination >> gateway >> flags >> std::dec >> refCount >> use >>
        metric >> std::hex >> mask;
    // A line that fails to parse is skipped instead of ending the scan.
    if (!fields) continue;
    if (destination != 0 || mask != 0 || (flags & routeUpFlag) == 0) continue;
    // Strictly lower wins, so among equal metrics the first line is kept; e.g. eth0 at 100 then
    // wlan0 at 600 keeps eth0.
    if (!best || metric < bestMetric) {
      best = name;
      bestMetric = metric;
    }
  }
  return best;
}

bool LANInterfaceFacts::isUsableAddress(std::uint32_t addr) {
  const std::uint32_t host = ntohl(addr);
  return host != 0 && host != 0xFFFFFFFFu && (host & 0xFFFF0000u) != 0xA9FE0000u;
}

}  // namespace orvessa

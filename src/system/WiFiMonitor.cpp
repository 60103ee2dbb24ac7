/*
 * Reads the machine's network state for the status window and reports Wi-Fi changes. start
 * registers a handler with the wireless source. The handler reads the current name on the source's
 * thread, then posts it to the main queue, where onWiFiChange is called if the weakly held monitor
 * still exists. The static helpers read sysfs and getifaddrs: wirelessLink reports absent, down or
 * up, and getLocalIPAddress lists IPv4 interfaces, marks the physical ones and picks one address.
 */
#include "system/WiFiMonitor.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>

namespace orvessa {
namespace {

constexpr int ethernetDeviceType = 1;  // ARPHRD_ETHER, also what Wi-Fi devices report

// A device backed by hardware has a "device" link in sysfs; bridges, tunnels, veth pairs and
// other virtual links do not.
bool isPhysicalDevice(const std::filesystem::path& sysfsRoot, std::string name) {
  // An alias address ("eth0:1") belongs to its device.
  name = name.substr(0, name.find(':'));
  // Names that are empty or could leave the sysfs folder ("..", or one with a slash) are refused
  // before they are joined onto the path.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return false;
  }
  const auto device = sysfsRoot / "class" / "net" / name;
  std::error_code error;
  if (!std::filesystem::exists(device / "device", error)) return false;
  std::ifstream typeFile(device / "type");
  int type = 0;
  // A missing or unreadable type file leaves type 0 and fails. Only type 1 counts, so a hardware
  // device of another link type is not physical here.
  return static_cast<bool>(typeFile >> type) && type == ethernetDeviceType;
}

}  // namespace

std::shared_ptr<WiFiMonitor> WiFiMonitor::create(std::shared_ptr<WirelessStatusSource> source,
                                                 std::shared_ptr<SerialQueue> mainQueue) {
  return std::shared_ptr<WiFiMonitor>(new WiFiMonitor(std::move(source), std::move(mainQueue)));
}

WiFiMonitor::WiFiMonitor(std::shared_ptr<WirelessStatusSource> source,
                         std::shared_ptr<SerialQueue> mainQueue)
    : source_(std::move(source)), mainQueue_(std::move(mainQueue)) {}

WiFiMonitor::~WiFiMonitor() {
  if (watching_) source_->stopWatching();
}

void WiFiMonitor::start() {
  // A second start does nothing, so the source is watched at most once and matches the
  // destructor's single stopWatching.
  if (watching_) return;
  watching_ = true;
  // The handler holds the monitor weakly and touches it only on the main queue, so the last
  // reference is never dropped on the platform's thread (whose loop the destructor stops).
  std::weak_ptr<WiFiMonitor> weakSelf = weak_from_this();
  WirelessStatusSource* source = source_.get();  // lives until stopWatching has returned
  auto mainQueue = mainQueue_;
  source_->watch([weakSelf, source, mainQueue] {
    std::string name = getCurrentSSID(*source);
    mainQueue->post([weakSelf, name = std::move(name)] {
      auto self = weakSelf.lock();
      if (self && self->onWiFiChange) self->onWiFiChange(name);
    });
  });
}

std::string WiFiMonitor::getCurrentSSID(WirelessStatusSource& source) {
  const auto name = source.currentNetworkName();
  if (name && !name->empty() && *name != redactedMarker) return *name;
  return placeholderName;
}

WirelessLink WiFiMonitor::wirelessLink(const std::filesystem::path& sysfsRoot) {
  WirelessLink found = WirelessLink::absent;
  std::error_code error;
  const auto interfaces = sysfsRoot / "class" / "net";
  for (const auto& entry : std::filesystem::directory_iterator(interfaces, error)) {
    // Only interfaces with a wireless folder count. The first one reading "up" answers at once;
    // otherwise any wireless one gives down, and none leaves absent.
    if (!std::filesystem::exists(entry.path() / "wireless", error)) continue;
    std::ifstream stateFile(entry.path() / "operstate");
    std::string state;
    stateFile >> state;
    if (state == "up") return WirelessLink::up;
    found = WirelessLink::down;
  }
  return found;
}

std::string WiFiMonitor::chooseLocalIPAddress(
    const std::vector<NetworkInterfaceRecord>& interfaces) {
  std::string fallback;
  for (const auto& interface : interfaces) {
    if (!interface.up || !interface.running || interface.loopback) continue;
    if (interface.address.empty() || interface.address.starts_with(linkLocalPrefix)) continue;
    if (interface.physical) return interface.address;
    fallback = interface.address;
  }
  return fallback.empty() ? fallbackAddress : fallback;
}

std::vector<NetworkInterfaceRecord> WiFiMonitor::listInterfaces(
    const std::filesystem::path& sysfsRoot) {
  std::vector<NetworkInterfaceRecord> records;
  ifaddrs* list = nullptr;
  // When getifaddrs fails the list is empty, and chooseLocalIPAddress then gives 127.0.0.1.
  if (::getifaddrs(&list) != 0) return records;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Only IPv4 entries are kept, so an interface yields one record per IPv4 address, and entries
    // without an address are skipped.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr) continue;
    NetworkInterfaceRecord record;
    record.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    record.address = text;
    record.up = (entry->ifa_flags & IFF_UP) != 0;
    record.running = (entry->ifa_flags & IFF_RUNNING) != 0;
    record.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    record.physical = isPhysicalDevice(sysfsRoot, record.name);
    records.push_back(std::move(record));
  }
  ::freeifaddrs(list);
  return records;
}

std::string WiFiMonitor::getLocalIPAddress(const std::filesystem::path& sysfsRoot) {
  return chooseLocalIPAddress(listInterfaces(sysfsRoot));
}

}  // namespace orvessa

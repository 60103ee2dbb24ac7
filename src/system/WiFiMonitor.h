#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/SerialQueue.h"
#include "system/NetworkInterfaceRecord.h"
#include "system/WirelessLink.h"
#include "system/WirelessStatusSource.h"

namespace orvessa {

// Tells the listener which wireless network the computer is on and when that changes. Change
// notices arrive on the platform's thread, where the new name is read; `onWiFiChange` runs on
// the main queue.
class WiFiMonitor : public std::enable_shared_from_this<WiFiMonitor> {
 public:
  static constexpr const char* placeholderName = "Wi-Fi";
  static constexpr const char* redactedMarker = "<redacted>";
  static constexpr const char* fallbackAddress = "127.0.0.1";
  static constexpr const char* linkLocalPrefix = "169.254.";

  static std::shared_ptr<WiFiMonitor> create(std::shared_ptr<WirelessStatusSource> source,
                                             std::shared_ptr<SerialQueue> mainQueue);
  ~WiFiMonitor();

  // Install before `start()`; main queue.
  std::function<void(std::string name)> onWiFiChange;

  // Starts watching the platform's change notices.
  void start();

  std::string currentSSID() const { return getCurrentSSID(*source_); }

  // The network name, or "Wi-Fi" when there is none (an empty or "<redacted>" name counts as
  // none).
  static std::string getCurrentSSID(WirelessStatusSource& source);
  // Whether the computer has a Wi-Fi interface (one with a "wireless" folder in sysfs) and
  // whether any is up: the status window tells "no Wi-Fi here" from "no name known".
  static WirelessLink wirelessLink(const std::filesystem::path& sysfsRoot = "/sys");
  // This computer's IPv4 address for the status window: the first physical Ethernet or Wi-Fi
  // address, else the last other one, else "127.0.0.1". `sysfsRoot` tells physical devices.
  static std::string getLocalIPAddress(const std::filesystem::path& sysfsRoot = "/sys");
  // The choice itself, over the interfaces in the system's order.
  static std::string chooseLocalIPAddress(const std::vector<NetworkInterfaceRecord>& interfaces);
  // The system's interfaces with an IPv4 address, in its order.
  static std::vector<NetworkInterfaceRecord> listInterfaces(const std::filesystem::path& sysfsRoot);

 private:
  WiFiMonitor(std::shared_ptr<WirelessStatusSource> source, std::shared_ptr<SerialQueue> mainQueue);

  std::shared_ptr<WirelessStatusSource> source_;
  std::shared_ptr<SerialQueue> mainQueue_;
  bool watching_ = false;
};

}  // namespace orvessa

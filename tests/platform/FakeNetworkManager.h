#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sdbus {
class IConnection;
class IObject;
}  // namespace sdbus

namespace orvessa::test {

// A stand-in for NetworkManager on a private bus: a wired connection that is always active and
// a wireless one whose network the test sets, with the change signals NetworkManager sends.
class FakeNetworkManager {
 public:
  explicit FakeNetworkManager(const std::string& busAddress);
  ~FakeNetworkManager();

  // Joins the network `ssid` (none: leaves Wi-Fi) and announces the change. With
  // `accessPointOnDeviceOnly`, the connection does not name its access point, only its device.
  void setWiFi(std::optional<std::string> ssid, bool accessPointOnDeviceOnly = false);
  // A change that does not concern the network name (signal strength).
  void announceStrengthChange();

 private:
  mutable std::mutex lock_;
  std::optional<std::string> ssid_;
  bool accessPointOnDeviceOnly_ = false;
  uint8_t strength_ = 70;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> manager_;
  std::unique_ptr<sdbus::IObject> wiredConnection_;
  std::unique_ptr<sdbus::IObject> wirelessConnection_;
  std::unique_ptr<sdbus::IObject> wirelessDevice_;
  std::unique_ptr<sdbus::IObject> accessPoint_;
};

}  // namespace orvessa::test

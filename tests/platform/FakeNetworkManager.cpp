/*
 * Publishes a small NetworkManager object tree on a private bus: the root object's
 * ActiveConnections, a wired active connection, a wireless active connection, its device and one
 * access point. The access point's Ssid and Strength, and what the wireless connection reports,
 * come from state shared under lock_. setWiFi and announceStrengthChange change that state and
 * then emit PropertiesChanged. Clients learn of a change from the signal and read the new values
 * through getters that run on the event-loop thread. The wired connection is always listed, while
 * the wireless path is listed only while an SSID is set, although its object stays registered
 * throughout.
 */
#include "platform/FakeNetworkManager.h"

#include <sdbus-c++/sdbus-c++.h>

#include <vector>

namespace orvessa::test {
namespace {

constexpr const char* root = "/org/freedesktop/NetworkManager";
constexpr const char* wiredPath = "/org/freedesktop/NetworkManager/ActiveConnection/1";
constexpr const char* wirelessPath = "/org/freedesktop/NetworkManager/ActiveConnection/2";
constexpr const char* devicePath = "/org/freedesktop/NetworkManager/Devices/3";
constexpr const char* accessPointPath = "/org/freedesktop/NetworkManager/AccessPoint/7";
constexpr const char* activeInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* accessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";

// Builds one Connection.Active object: Type and Devices are fixed when it is made, and
// SpecificObject comes from the caller's getter so that it can vary.
std::unique_ptr<sdbus::IObject> activeConnection(sdbus::IConnection& connection,
                                                 const char* path, std::string type,
                                                 std::function<sdbus::ObjectPath()> specificObject,
                                                 std::vector<sdbus::ObjectPath> devices) {
  auto object = sdbus::createObject(connection, path);
  object->registerProperty("Type").onInterface(activeInterface).withGetter([type] {
    return type;
  });
  object->registerProperty("SpecificObject").onInterface(activeInterface).withGetter(
      std::move(specificObject));
  object->registerProperty("Devices").onInterface(activeInterface).withGetter([devices] {
    return devices;
  });
  object->finishRegistration();
  return object;
}

}  // namespace

FakeNetworkManager::FakeNetworkManager(const std::string& busAddress)
    : connection_(sdbus::createSessionBusConnectionWithAddress(busAddress)) {
  connection_->requestName("org.freedesktop.NetworkManager");

  manager_ = sdbus::createObject(*connection_, root);
  manager_->registerProperty("ActiveConnections")
      .onInterface("org.freedesktop.NetworkManager")
      .withGetter([this] {
        std::lock_guard guard(lock_);
        // Example: with SSID "lab" set, the list is ActiveConnection/1 and ActiveConnection/2;
        // with none, only ActiveConnection/1.
        std::vector<sdbus::ObjectPath> paths{sdbus::ObjectPath(wiredPath)};
        if (ssid_) paths.emplace_back(wirelessPath);
        return paths;
      });
  manager_->registerSignal("StateChanged").onInterface("org.freedesktop.NetworkManager")
      .withParameters<uint32_t>();
  manager_->finishRegistration();

  wiredConnection_ = activeConnection(*connection_, wiredPath, "802-3-ethernet",
                                      [] { return sdbus::ObjectPath("/"); }, {});
  wirelessConnection_ = activeConnection(
      *connection_, wirelessPath, "802-11-wireless",
      [this] {
        std::lock_guard guard(lock_);
        // With accessPointOnDeviceOnly the connection answers "/", so a client has to follow
        // Devices to the device's ActiveAccessPoint to find the network.
        return sdbus::ObjectPath(accessPointOnDeviceOnly_ ? "/" : accessPointPath);
      },
      {sdbus::ObjectPath(devicePath)});

  wirelessDevice_ = sdbus::createObject(*connection_, devicePath);
  wirelessDevice_->registerProperty("ActiveAccessPoint")
      .onInterface("org.freedesktop.NetworkManager.Device.Wireless")
      .withGetter([] { return sdbus::ObjectPath(accessPointPath); });
  wirelessDevice_->finishRegistration();

  accessPoint_ = sdbus::createObject(*connection_, accessPointPath);
  accessPoint_->registerProperty("Ssid").onInterface(accessPointInterface).withGetter([this] {
    std::lock_guard guard(lock_);
    const std::string ssid = ssid_.value_or("");
    // The SSID goes out as bytes, so "lab" becomes {'l','a','b'}; with no network set, the array
    // is empty.
    return std::vector<uint8_t>(ssid.begin(), ssid.end());
  });
  accessPoint_->registerProperty("Strength").onInterface(accessPointInterface).withGetter([this] {
    std::lock_guard guard(lock_);
    // Starts at 70 and goes up by one with each announceStrengthChange; as a uint8_t it wraps
    // after 255.
    return strength_;
  });
  accessPoint_->finishRegistration();
  connection_->enterEventLoopAsync();
}

FakeNetworkManager::~FakeNetworkManager() {
  // Objects are torn down in reverse order of creation, before the event loop stops.
  accessPoint_.reset();
  wirelessDevice_.reset();
  wirelessConnection_.reset();
  wiredConnection_.reset();
  manager_.reset();
  connection_->leaveEventLoop();
}

void FakeNetworkManager::setWiFi(std::optional<std::string> ssid, bool accessPointOnDeviceOnly) {
  {
    std::lock_guard guard(lock_);
    ssid_ = std::move(ssid);
    accessPointOnDeviceOnly_ = accessPointOnDeviceOnly;
  }
  // Only ActiveConnections on the root object is announced; the access point sends no signal for
  // its Ssid.
  manager_->emitPropertiesChangedSignal("org.freedesktop.NetworkManager", {"ActiveConnections"});
}

void FakeNetworkManager::announceStrengthChange() {
  {
    std::lock_guard guard(lock_);
    strength_ += 1;
  }
  // Announces Strength alone, while the SSID stays unchanged.
  accessPoint_->emitPropertiesChangedSignal(accessPointInterface, {"Strength"});
}

}  // namespace orvessa::test

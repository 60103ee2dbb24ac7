/*
 * Reads the Wi-Fi network name from NetworkManager's D-Bus properties and reports changes that may
 * alter it. currentNetworkName opens its own connection and walks from the active connections to a
 * wireless one, then to its access point, either directly or through its devices, and copies that
 * access point's Ssid. watch subscribes to three signals through one DBusSignalWatch, kept in
 * watcher_ under lock_. Any sdbus error ends a lookup with no name, or leaves no watch.
 */
#include "platform/linux/NetworkManagerWirelessSource.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <map>
#include <set>
#include <vector>

#include "control/DiagLog.h"
#include "platform/linux/DBusSignalWatch.h"

namespace orvessa {
namespace {

constexpr const char* service = "org.freedesktop.NetworkManager";
constexpr const char* rootPath = "/org/freedesktop/NetworkManager";
constexpr const char* managerInterface = "org.freedesktop.NetworkManager";
constexpr const char* activeConnectionInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* wirelessDeviceInterface = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* accessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* wirelessConnectionType = "802-11-wireless";
// The status window asks at start on the main thread: a stuck NetworkManager must not hold it.
constexpr auto callTimeout = std::chrono::seconds(3);

// Properties whose change can mean another network name. Access points also change their signal
// strength every few seconds; those notices are not worth a lookup.
const std::set<std::string> relevantProperties = {"ActiveConnections", "PrimaryConnection",
                                                  "ActiveAccessPoint", "SpecificObject",
                                                  "State", "Ssid"};

sdbus::Variant readProperty(sdbus::IConnection& connection, const std::string& path,
                            const char* interface, const char* name) {
  // Each read builds a new proxy and makes one blocking Properties.Get call bounded by
  // callTimeout; a failure or timeout throws sdbus::Error up to currentNetworkName.
  auto object = sdbus::createProxy(connection, service, path);
  sdbus::Variant value;
  object->callMethod("Get")
      .onInterface("org.freedesktop.DBus.Properties")
      .withTimeout(callTimeout)
      .withArguments(std::string(interface), std::string(name))
      .storeResultsTo(value);
  return value;
}

std::optional<std::string> accessPointName(sdbus::IConnection& connection,
                                           const std::string& accessPoint) {
  // An empty path or "/" means there is no access point, so no property is read.
  if (accessPoint.empty() || accessPoint == "/") return std::nullopt;
  const auto ssid = readProperty(connection, accessPoint, accessPointInterface, "Ssid")
                        .get<std::vector<uint8_t>>();
  if (ssid.empty()) return std::nullopt;
  // The Ssid bytes are copied as they are, with no character decoding: the bytes 'h','o','m','e'
  // give "home".
  return std::string(ssid.begin(), ssid.end());
}

}  // namespace

NetworkManagerWirelessSource::NetworkManagerWirelessSource(DBusBus bus) : bus_(std::move(bus)) {}

NetworkManagerWirelessSource::~NetworkManagerWirelessSource() { stopWatching(); }

std::optional<std::string> NetworkManagerWirelessSource::currentNetworkName() {
  try {
    auto connection = bus_.connect();
    const auto active = readProperty(*connection, rootPath, managerInterface, "ActiveConnections")
                            .get<std::vector<sdbus::ObjectPath>>();
    for (const auto& path : active) {
      const auto type = readProperty(*connection, path, activeConnectionInterface, "Type")
                            .get<std::string>();
      // Wired and other connection types are skipped; the first wireless connection that yields a
      // name wins, in the order NetworkManager lists them.
      if (type != wirelessConnectionType) continue;
      const std::string accessPoint =
          readProperty(*connection, path, activeConnectionInterface, "SpecificObject")
              .get<sdbus::ObjectPath>();
      // SpecificObject names the connection's access point; when it gives no name, the devices of
      // the same connection are tried.
      if (auto name = accessPointName(*connection, accessPoint)) return name;
      // No access point on the connection itself: ask its device.
      const auto devices = readProperty(*connection, path, activeConnectionInterface, "Devices")
                               .get<std::vector<sdbus::ObjectPath>>();
      for (const auto& device : devices) {
        const std::string deviceAccessPoint =
            readProperty(*connection, device, wirelessDeviceInterface, "ActiveAccessPoint")
                .get<sdbus::ObjectPath>();
        if (auto name = accessPointName(*connection, deviceAccessPoint)) return name;
      }
    }
  } catch (const sdbus::Error&) {
    // NetworkManager absent or not answering: no name.
  }
  // Reached when no wireless connection yields a name, or after any failed call, which stops the
  // walk at once.
  return std::nullopt;
}

void NetworkManagerWirelessSource::watch(std::function<void()> onChange) {
  stopWatching();
  std::unique_ptr<DBusSignalWatch> watcher;
  try {
    // Three match rules: property changes on any object under NetworkManager's path, its
    // StateChanged signal, and NameOwnerChanged for its bus name, so NetworkManager starting or
    // leaving also counts as a change.
    watcher = DBusSignalWatch::start(
        bus_,
        {{"type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
          "path_namespace='/org/freedesktop/NetworkManager'",
          [onChange](sdbus::Message& message) {
            try {
              std::string interface;
              std::map<std::string, sdbus::Variant> changed;
              // Only the interface name and the changed map are read; arguments of other types
              // throw and are ignored below.
              message >> interface >> changed;
              for (const auto& entry : changed) {
                if (relevantProperties.count(entry.first) != 0) {
                  // One call per signal, however many relevant properties it carries: a signal
                  // changing both State and ActiveConnections calls onChange once.
                  onChange();
                  return;
                }
              }
            } catch (const sdbus::Error&) {
              // Not the PropertiesChanged we know: ignore it.
            }
          }},
         {"type='signal',interface='org.freedesktop.NetworkManager',member='StateChanged',"
          "path='/org/freedesktop/NetworkManager'",
          [onChange](sdbus::Message&) { onChange(); }},
         {"type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
          "member='NameOwnerChanged',arg0='org.freedesktop.NetworkManager'",
          [onChange](sdbus::Message&) { onChange(); }}});
  } catch (const sdbus::Error& error) {
    DiagLog::log("無法監看 NetworkManager，Wi-Fi 名稱不會自動更新: " + DBusBus::describe(error));
    return;
  }
  // watcher_ is set only after the start succeeded, and under the same lock that stopWatching
  // takes.
  std::lock_guard guard(lock_);
  watcher_ = std::move(watcher);
}

void NetworkManagerWirelessSource::stopWatching() {
  std::unique_ptr<DBusSignalWatch> watcher;
  {
    std::lock_guard guard(lock_);
    watcher = std::move(watcher_);
  }
}

}  // namespace orvessa

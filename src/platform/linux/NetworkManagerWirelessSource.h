#pragma once

#include <memory>
#include <mutex>

#include "platform/linux/DBusBus.h"
#include "platform/linux/DBusSignalWatch.h"
#include "system/WirelessStatusSource.h"

namespace orvessa {

// The Wi-Fi network name from NetworkManager on the system bus: the access point of the active
// wireless connection. Change notices come from NetworkManager's signals (its connections, its
// state, its coming and going) on the bus connection's own thread.
class NetworkManagerWirelessSource final : public WirelessStatusSource {
 public:
  explicit NetworkManagerWirelessSource(DBusBus bus = DBusBus::system());
  ~NetworkManagerWirelessSource() override;

  std::optional<std::string> currentNetworkName() override;
  void watch(std::function<void()> onChange) override;
  void stopWatching() override;

 private:
  DBusBus bus_;
  std::mutex lock_;  // guards watcher_
  std::unique_ptr<DBusSignalWatch> watcher_;
};

}  // namespace orvessa

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/DBusBus.h"

namespace sdbus {
class Message;
}  // namespace sdbus

namespace orvessa {

// Signals from a bus, received on a connection of the watch's own and handled on that
// connection's thread until the watch is destroyed.
class DBusSignalWatch {
 public:
  struct Match {
    std::string rule;  // a D-Bus match rule ("type='signal',interface=...")
    std::function<void(sdbus::Message& message)> handler;
  };

  // Connects and starts receiving; throws sdbus::Error when the bus cannot be reached.
  static std::unique_ptr<DBusSignalWatch> start(const DBusBus& bus, std::vector<Match> matches);
  // Waits for a handler running now; none runs afterwards.
  ~DBusSignalWatch();
  DBusSignalWatch(const DBusSignalWatch&) = delete;
  DBusSignalWatch& operator=(const DBusSignalWatch&) = delete;

 private:
  DBusSignalWatch();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvessa

/*
 * Receives D-Bus signals on a private connection whose event loop runs on its own thread. `start`
 * opens the connection, installs one match slot per rule and then starts the loop. The destructor
 * stops the loop before it releases the slots.
 */
#include "platform/linux/DBusSignalWatch.h"

#include <sdbus-c++/sdbus-c++.h>

namespace orvessa {

struct DBusSignalWatch::Impl {
  std::unique_ptr<sdbus::IConnection> connection;
  std::vector<sdbus::Slot> matches;
};

DBusSignalWatch::DBusSignalWatch() : impl_(std::make_unique<Impl>()) {}

DBusSignalWatch::~DBusSignalWatch() {
  // Leaving the loop waits for a handler that is running now.
  if (impl_->connection) impl_->connection->leaveEventLoop();
  impl_->matches.clear();
}

std::unique_ptr<DBusSignalWatch> DBusSignalWatch::start(const DBusBus& bus,
                                                        std::vector<Match> matches) {
  std::unique_ptr<DBusSignalWatch> watch(new DBusSignalWatch);
  // If `connect` throws, the half-built watch is freed by its `unique_ptr` and the error reaches
  // the caller.
  watch->impl_->connection = bus.connect();
  for (auto& match : matches) {
    watch->impl_->matches.push_back(
        watch->impl_->connection->addMatch(match.rule, std::move(match.handler)));
  }
  // The loop starts only after every match is installed.
  watch->impl_->connection->enterEventLoopAsync();
  return watch;
}

}  // namespace orvessa

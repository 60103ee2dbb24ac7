#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/linux/DBusBus.h"
#include "platform/linux/DBusSignalWatch.h"

namespace orvessa {

// logind's notice that the computer is about to power off or reboot (PrepareForShutdown with
// true), or that it was called off (false). The notices arrive on the bus connection's own
// thread; without logind there are none, and one diagnostic line says so.
class LogindShutdownWatcher {
 public:
  explicit LogindShutdownWatcher(DBusBus bus = DBusBus::system());
  ~LogindShutdownWatcher();
  LogindShutdownWatcher(const LogindShutdownWatcher&) = delete;
  LogindShutdownWatcher& operator=(const LogindShutdownWatcher&) = delete;

  // Replaces an earlier watch.
  void watch(std::function<void(bool starting)> onPrepareForShutdown);
  // Waits for a notice being handled now; none arrives afterwards.
  void stopWatching();

 private:
  DBusBus bus_;
  std::mutex lock_;  // guards watcher_
  std::unique_ptr<DBusSignalWatch> watcher_;
};

}  // namespace orvessa

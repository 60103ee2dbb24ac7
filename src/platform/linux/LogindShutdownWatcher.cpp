/*
 * Forwards logind's PrepareForShutdown signal, with its boolean, to the caller's callback. watch
 * first drops any earlier subscription, then starts a DBusSignalWatch for that one signal, and
 * stores it under lock_ only once it has started. stopWatching takes the stored watch out under
 * lock_. If the watch cannot start, one diagnostic line is logged and no watch is kept.
 */
#include "platform/linux/LogindShutdownWatcher.h"

#include <sdbus-c++/sdbus-c++.h>

#include "control/DiagLog.h"
#include "platform/linux/DBusSignalWatch.h"

namespace orvessa {

LogindShutdownWatcher::LogindShutdownWatcher(DBusBus bus) : bus_(std::move(bus)) {}

LogindShutdownWatcher::~LogindShutdownWatcher() { stopWatching(); }

void LogindShutdownWatcher::watch(std::function<void(bool starting)> onPrepareForShutdown) {
  stopWatching();
  std::unique_ptr<DBusSignalWatch> watcher;
  try {
    watcher = DBusSignalWatch::start(
        bus_, {{"type='signal',sender='org.freedesktop.login1',"
                "interface='org.freedesktop.login1.Manager',member='PrepareForShutdown',"
                "path='/org/freedesktop/login1'",
                [onPrepareForShutdown](sdbus::Message& message) {
                  try {
                    bool starting = false;
                    message >> starting;
                    onPrepareForShutdown(starting);
                  } catch (const sdbus::Error&) {
                    // Not the PrepareForShutdown we know: ignore it.
                  }
                }}});
  } catch (const sdbus::Error& error) {
    DiagLog::log("無法監看 logind 的關機通知，關機時仍需管理員密碼才能退出: " +
                 DBusBus::describe(error));
    return;
  }
  std::lock_guard guard(lock_);
  watcher_ = std::move(watcher);
}

void LogindShutdownWatcher::stopWatching() {
  std::unique_ptr<DBusSignalWatch> watcher;
  {
    std::lock_guard guard(lock_);
    // The taken watch is destroyed as this function returns, after lock_ is released, so waiting
    // for a handler in progress never holds the lock.
    watcher = std::move(watcher_);
  }
}

}  // namespace orvessa

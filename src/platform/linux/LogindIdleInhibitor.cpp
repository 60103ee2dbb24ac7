/*
 * Takes a logind "idle" inhibitor lock in "block" mode under the screen-saver inhibitor's
 * application name, and wraps the returned descriptor in an Activity whose destruction ends the
 * inhibition.
 */
#include "platform/linux/LogindIdleInhibitor.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>

#include "platform/linux/ScreenSaverSleepInhibitor.h"

namespace orvessa {
namespace {

class InhibitorLock final : public DisplaySleepInhibitor::Activity {
 public:
  // Only the descriptor is kept. The bus connection ends when begin returns, and the lock lives on
  // because logind ties it to the descriptor.
  explicit InhibitorLock(sdbus::UnixFd descriptor) : descriptor_(std::move(descriptor)) {}
  // Dropping the descriptor closes it, which releases the lock.

 private:
  sdbus::UnixFd descriptor_;
};

}  // namespace

std::unique_ptr<DisplaySleepInhibitor::Activity> LogindIdleInhibitor::begin(
    const std::string& reason) {
  try {
    auto connection = bus_.connect();
    auto manager =
        sdbus::createProxy(*connection, "org.freedesktop.login1", "/org/freedesktop/login1");
    sdbus::UnixFd descriptor;
    manager->callMethod("Inhibit")
        .onInterface("org.freedesktop.login1.Manager")
        .withTimeout(std::chrono::seconds(5))
        .withArguments(std::string("idle"),
                       std::string(ScreenSaverSleepInhibitor::applicationName), reason,
                       std::string("block"))
        .storeResultsTo(descriptor);
    // An invalid descriptor means no lock was granted, which is reported the same way as a failed
    // call.
    if (!descriptor.isValid()) return nullptr;
    return std::make_unique<InhibitorLock>(std::move(descriptor));
  } catch (const sdbus::Error&) {
    return nullptr;
  }
}

}  // namespace orvessa

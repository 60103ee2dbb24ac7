/*
 * Asks the session's screen saver service to keep the displays awake for as long as the returned
 * activity object lives. begin opens its own connection, calls Inhibit, and keeps the connection,
 * the proxy and the returned cookie in the activity. Destroying the activity calls UnInhibit with
 * that cookie.
 */
#include "platform/linux/ScreenSaverSleepInhibitor.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>

namespace orvessa {
namespace {

constexpr const char* service = "org.freedesktop.ScreenSaver";
constexpr const char* objectPath = "/org/freedesktop/ScreenSaver";
constexpr const char* interface = "org.freedesktop.ScreenSaver";
constexpr auto callTimeout = std::chrono::seconds(5);

class ScreenSaverActivity final : public DisplaySleepInhibitor::Activity {
 public:
  ScreenSaverActivity(std::unique_ptr<sdbus::IConnection> connection,
                      std::unique_ptr<sdbus::IProxy> screenSaver, uint32_t cookie)
      : connection_(std::move(connection)), screenSaver_(std::move(screenSaver)), cookie_(cookie) {}

  ~ScreenSaverActivity() override {
    try {
      // A failed or timed-out call is swallowed, because an exception must not leave a destructor.
      screenSaver_->callMethod("UnInhibit")
          .onInterface(interface)
          .withTimeout(callTimeout)
          .withArguments(cookie_);
    } catch (const sdbus::Error&) {
      // Closing our connection below ends the inhibition as well.
    }
    // The proxy goes before the connection it was created on; that connection closes when
    // connection_ is destroyed.
    screenSaver_.reset();
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> screenSaver_;
  uint32_t cookie_;
};

}  // namespace

std::unique_ptr<DisplaySleepInhibitor::Activity> ScreenSaverSleepInhibitor::begin(
    const std::string& reason) {
  try {
    auto connection = bus_.connect();
    auto screenSaver = sdbus::createProxy(*connection, service, objectPath);
    uint32_t cookie = 0;
    screenSaver->callMethod("Inhibit")
        .onInterface(interface)
        .withTimeout(callTimeout)
        .withArguments(std::string(applicationName), reason)
        .storeResultsTo(cookie);
    return std::make_unique<ScreenSaverActivity>(std::move(connection), std::move(screenSaver),
                                                 cookie);
  } catch (const sdbus::Error&) {
    // Any sdbus error, such as a missing service or a call exceeding callTimeout, gives null and
    // no inhibition.
    return nullptr;
  }
}

}  // namespace orvessa

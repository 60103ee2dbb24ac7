/*
 * Sets brightness by calling logind's SetBrightness on a session object, over a fresh bus
 * connection for each call, after converting the level to the device's raw scale. findSession
 * chooses that session path beforehand, and the current level is read straight from the held sysfs
 * device.
 */
#include "platform/linux/LogindBrightnessBackend.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <chrono>

namespace orvessa {
namespace {

constexpr const char* service = "org.freedesktop.login1";
constexpr const char* sessionInterface = "org.freedesktop.login1.Session";
// Bounds each call, so an unresponsive logind cannot block the caller indefinitely.
constexpr auto callTimeout = std::chrono::seconds(5);

}  // namespace

LogindBrightnessBackend::LogindBrightnessBackend(SysfsBacklight device, DBusBus bus,
                                                 std::string sessionPath)
    : device_(std::move(device)), bus_(std::move(bus)), sessionPath_(std::move(sessionPath)) {}

int LogindBrightnessBackend::setLevel(float level) {
  const auto max = device_.maxBrightness();
  // Without a positive maximum the raw scale is unknown, so nothing is sent.
  if (!max || *max <= 0) return ENODEV;
  // Cast to uint32 because SetBrightness takes an unsigned 32-bit brightness.
  const auto value = static_cast<uint32_t>(SysfsBacklight::rawValue(level, *max));
  try {
    auto connection = bus_.connect();
    auto session = sdbus::createProxy(*connection, service, sessionPath_);
    session->callMethod("SetBrightness")
        .onInterface(sessionInterface)
        .withTimeout(callTimeout)
        .withArguments(std::string("backlight"), device_.device().filename().string(), value);
    return 0;
  } catch (const sdbus::Error&) {
    return -1;
  }
}

std::optional<std::string> LogindBrightnessBackend::findSession(const DBusBus& bus) {
  try {
    auto connection = bus.connect();
    // Our own session, when the program runs inside one (started from the desktop).
    try {
      const std::string ownSession = "/org/freedesktop/login1/session/auto";
      auto session = sdbus::createProxy(*connection, service, ownSession);
      // Reading Id only tests whether the auto path resolves; it fails when the caller belongs to
      // no session.
      session->getProperty("Id").onInterface(sessionInterface);
      return ownSession;
    } catch (const sdbus::Error&) {
    }
    // Started by the user's service manager we belong to no session: use the user's display.
    auto user = sdbus::createProxy(*connection, service, "/org/freedesktop/login1/user/self");
    const auto display = user->getProperty("Display")
                             .onInterface("org.freedesktop.login1.User")
                             .get<sdbus::Struct<std::string, sdbus::ObjectPath>>();
    // The user's Display is "/" when there is no graphical session, so that path and an empty one
    // both mean none.
    const std::string path = std::get<1>(display);
    if (path.empty() || path == "/") return std::nullopt;
    return path;
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

}  // namespace orvessa

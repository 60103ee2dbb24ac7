/*
 * Calls logind's PowerOff or Reboot with interactive false, so logind must allow the action
 * without prompting. It returns nothing on success, or a description of the D-Bus error so the
 * chain can move on.
 */
#include "platform/linux/LogindPowerVariant.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>

namespace orvessa {

std::optional<std::string> LogindPowerVariant::run(PowerAction action) {
  try {
    auto connection = bus_.connect();
    auto manager =
        sdbus::createProxy(*connection, "org.freedesktop.login1", "/org/freedesktop/login1");
    const bool interactive = false;
    manager->callMethod(action == PowerAction::shutdown ? "PowerOff" : "Reboot")
        .onInterface("org.freedesktop.login1.Manager")
        .withTimeout(std::chrono::seconds(10))
        .withArguments(interactive);
    return std::nullopt;
  } catch (const sdbus::Error& error) {
    return DBusBus::describe(error);
  }
}

}  // namespace orvessa

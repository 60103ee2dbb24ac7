#pragma once

#include "platform/linux/DBusBus.h"
#include "system/DisplaySleepInhibitor.h"

namespace orvessa {

// Keeps the displays awake through the desktop's org.freedesktop.ScreenSaver.Inhibit on the
// session bus. The activity keeps its bus connection open: desktops drop an inhibition whose
// caller has left the bus.
class ScreenSaverSleepInhibitor final : public DisplaySleepInhibitor {
 public:
  static constexpr const char* applicationName = "Orvessa";

  explicit ScreenSaverSleepInhibitor(DBusBus bus = DBusBus::session()) : bus_(std::move(bus)) {}

  // Null when the screen saver service cannot be reached or refuses.
  std::unique_ptr<Activity> begin(const std::string& reason) override;

 private:
  DBusBus bus_;
};

}  // namespace orvessa

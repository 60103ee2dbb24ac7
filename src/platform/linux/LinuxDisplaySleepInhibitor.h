#pragma once

#include "platform/linux/DBusBus.h"
#include "platform/linux/LogindIdleInhibitor.h"
#include "platform/linux/ScreenSaverSleepInhibitor.h"

namespace orvessa {

// The desktop's screen-saver inhibition when the session offers it, else a logind idle lock.
// When neither works, one diagnostic line says why the displays may still sleep.
class LinuxDisplaySleepInhibitor final : public DisplaySleepInhibitor {
 public:
  LinuxDisplaySleepInhibitor(DBusBus sessionBus = DBusBus::session(),
                             DBusBus systemBus = DBusBus::system())
      : screenSaver_(std::move(sessionBus)), logind_(std::move(systemBus)) {}

  std::unique_ptr<Activity> begin(const std::string& reason) override;

 private:
  ScreenSaverSleepInhibitor screenSaver_;
  LogindIdleInhibitor logind_;
};

}  // namespace orvessa

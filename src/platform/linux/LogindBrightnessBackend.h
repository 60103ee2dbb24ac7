#pragma once

#include <string>

#include "platform/linux/DBusBus.h"
#include "system/BrightnessBackend.h"
#include "system/SysfsBacklight.h"

namespace orvessa {

// Sets the backlight through logind's SetBrightness on the user's session, which an ordinary
// user may call for the session's own seat (writing sysfs would need root). The level is read
// back from sysfs.
class LogindBrightnessBackend final : public BrightnessBackend {
 public:
  LogindBrightnessBackend(SysfsBacklight device, DBusBus bus, std::string sessionPath);

  std::string name() const override { return "logind"; }
  // 0 on success; -1 when logind refused or could not be reached.
  int setLevel(float level) override;
  std::optional<float> currentLevel() override { return device_.currentLevel(); }

  // The object path of our logind session: the caller's own ("session/auto") or else the user's
  // graphical session; none without logind or a session.
  static std::optional<std::string> findSession(const DBusBus& bus);

 private:
  SysfsBacklight device_;
  DBusBus bus_;
  std::string sessionPath_;
};

}  // namespace orvessa

#pragma once

#include <optional>
#include <string>

namespace orvessa {

// One way of setting the display's backlight (logind on the user's session, or the sysfs file).
class BrightnessBackend {
 public:
  virtual ~BrightnessBackend() = default;

  // The mechanism's name as the "ready" log line shows it.
  virtual std::string name() const = 0;
  // Sets the level (0.02 to 1.0); returns 0 on success, otherwise a non-zero status code.
  virtual int setLevel(float level) = 0;
  // The level now, 0.0 to 1.0, when it can be read.
  virtual std::optional<float> currentLevel() = 0;
};

}  // namespace orvessa

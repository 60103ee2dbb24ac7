#pragma once

#include <memory>

#include "system/BrightnessBackend.h"

namespace orvessa {

// Sets the display brightness for the teacher's brightness command. Without a backend (no
// backlight we may set) every call is a quiet no-op. Main queue; the system actions own it.
class BrightnessManager {
 public:
  // The display is never set fully dark.
  static constexpr float minimumLevel = 0.02f;
  static constexpr float maximumLevel = 1.0f;

  // Writes the "ready" or "unavailable" line to the diagnostic log.
  explicit BrightnessManager(std::unique_ptr<BrightnessBackend> backend);

  // Clamps to 0.02...1.0 and logs the result; a level that is not a finite number is ignored.
  void set(float level);
  // The display's level now; 1.0 when it cannot be read.
  float current();
  void reset() { set(1.0f); }

  bool isAvailable() const { return backend_ != nullptr; }

  // `level` × 100 truncated toward zero, read as the decimal the level was written as: the
  // shortest decimal that gives back the same 32-bit level. Multiplying the binary value
  // instead turns "0.7" into 69 and "0.53" into 52. The caller keeps |level × 100| below 2^63.
  static long long percent(float level);

 private:
  std::unique_ptr<BrightnessBackend> backend_;
};

}  // namespace orvessa

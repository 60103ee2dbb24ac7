#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "system/BrightnessBackend.h"

namespace orvessa {

// A backlight device (a folder of /sys/class/backlight): writes the level, scaled to the device's
// max_brightness, to its brightness file. The backlight folder is a parameter so that tests use a
// tree of their own. Main queue.
class SysfsBacklight final : public BrightnessBackend {
 public:
  // The first device (by name) in `backlightFolder` with a positive max_brightness, if any.
  static std::optional<std::filesystem::path> findDevice(
      const std::filesystem::path& backlightFolder);
  // The first device when its brightness file is writable by us; otherwise null.
  static std::unique_ptr<SysfsBacklight> openWritable(
      const std::filesystem::path& backlightFolder);

  explicit SysfsBacklight(std::filesystem::path device);

  std::string name() const override { return "sysfs"; }
  // The status is 0 or the errno value of the failed write.
  int setLevel(float level) override;
  std::optional<float> currentLevel() override;

  const std::filesystem::path& device() const { return device_; }
  // max_brightness, or none when it cannot be read.
  std::optional<long> maxBrightness() const;
  // The raw value for a level: level × max_brightness, rounded.
  static long rawValue(float level, long maxBrightness);

 private:
  std::filesystem::path device_;
};

}  // namespace orvessa

/*
 * Drives a sysfs backlight. findDevice picks a device by sorted name, openWritable adds a
 * write-access check, and every call to setLevel or currentLevel rereads max_brightness to convert
 * between a 0...1 level and raw values.
 */
#include "system/SysfsBacklight.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace orvessa {
namespace {

// None when the file is missing or does not start with a number.
std::optional<long> readNumber(const std::filesystem::path& path) {
  std::ifstream file(path);
  long value = 0;
  if (!(file >> value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> SysfsBacklight::findDevice(
    const std::filesystem::path& backlightFolder) {
  std::error_code error;
  std::vector<std::filesystem::path> devices;
  // With the error-code form, an unreadable folder yields no entries and so no device, not an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(backlightFolder, error)) {
    devices.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the choice the same on every run.
  std::sort(devices.begin(), devices.end());
  for (const auto& device : devices) {
    const auto max = readNumber(device / "max_brightness");
    if (max && *max > 0) return device;
  }
  return std::nullopt;
}

std::unique_ptr<SysfsBacklight> SysfsBacklight::openWritable(
    const std::filesystem::path& backlightFolder) {
  const auto device = findDevice(backlightFolder);
  // Checked at opening, so a device we cannot write is never used.
  if (!device || ::access((*device / "brightness").c_str(), W_OK) != 0) return nullptr;
  return std::make_unique<SysfsBacklight>(*device);
}

SysfsBacklight::SysfsBacklight(std::filesystem::path device) : device_(std::move(device)) {}

std::optional<long> SysfsBacklight::maxBrightness() const {
  return readNumber(device_ / "max_brightness");
}

// lround rounds halves away from zero: level 0.5 with max 937 gives 468.5, so 469. The level is
// not clamped here.
long SysfsBacklight::rawValue(float level, long maxBrightness) {
  return std::lround(static_cast<double>(level) * static_cast<double>(maxBrightness));
}

int SysfsBacklight::setLevel(float level) {
  const auto max = maxBrightness();
  if (!max || *max <= 0) return ENODEV;
  const std::string text = std::to_string(rawValue(level, *max)) + "\n";
  // The number is written in a single write to the truncated file.
  const int file = ::open((device_ / "brightness").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (file < 0) return errno;
  const ssize_t written = ::write(file, text.data(), text.size());
  // errno is taken before close, which may change it.
  const int writeError = written < 0 ? errno : 0;
  ::close(file);
  if (writeError != 0) return writeError;
  // A short write is reported as EIO.
  return written == static_cast<ssize_t>(text.size()) ? 0 : EIO;
}

std::optional<float> SysfsBacklight::currentLevel() {
  const auto max = maxBrightness();
  // actual_brightness is what the hardware shows; some drivers only offer brightness.
  auto value = readNumber(device_ / "actual_brightness");
  if (!value) value = readNumber(device_ / "brightness");
  if (!max || *max <= 0 || !value) return std::nullopt;
  // A reading above max_brightness still gives 1.0.
  return std::clamp(static_cast<float>(*value) / static_cast<float>(*max), 0.0f, 1.0f);
}

}  // namespace orvessa

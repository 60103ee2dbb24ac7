#pragma once

#include <filesystem>
#include <memory>

#include "platform/linux/DBusBus.h"
#include "system/BrightnessBackend.h"

namespace orvessa {

// The Linux brightness backend: logind's SetBrightness on our session for the first backlight
// device, else that device's sysfs file when we may write it, else none.
namespace LinuxBrightness {

std::unique_ptr<BrightnessBackend> makeBackend(const std::filesystem::path& sysfsRoot = "/sys",
                                               const DBusBus& systemBus = DBusBus::system());

// Makes BrightnessManager::shared() use makeBackend() on its first use.
void installAsShared();

}  // namespace LinuxBrightness
}  // namespace orvessa

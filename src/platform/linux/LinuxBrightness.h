#pragma once

#include <filesystem>
#include <memory>

#include "platform/linux/DBusBus.h"
#include "system/BrightnessBackend.h"

namespace orvessa {

// The Linux brightness backend: logind's SetBrightness on our session for the first backlight
// device, else that device's sysfs file when we may write it, else none. Without a device in
// the backlight folder, logind is never asked either.
namespace LinuxBrightness {

constexpr const char* defaultBacklightFolder = "/sys/class/backlight";
// Names another backlight folder: a test's or a technician's tree of fake devices.
constexpr const char* backlightFolderVariable = "ORVESSA_BACKLIGHT_DIR";

// `setting` (the variable's value) when it is set and not empty, else the default.
std::filesystem::path backlightFolder(const char* setting);
// The folder the environment names.
std::filesystem::path backlightFolderFromEnvironment();

std::unique_ptr<BrightnessBackend> makeBackend(const std::filesystem::path& backlightFolder,
                                               const DBusBus& systemBus = DBusBus::system());

// makeBackend() with the environment's backlight folder and the system bus.
std::unique_ptr<BrightnessBackend> makeBackendFromEnvironment();

}  // namespace LinuxBrightness
}  // namespace orvessa

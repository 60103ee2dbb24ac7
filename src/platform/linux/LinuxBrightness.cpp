/*
 * Takes the backlight folder from an environment variable, with a default, and builds the backend
 * from the first device there, preferring logind's session call over writing sysfs directly.
 */
#include "platform/linux/LinuxBrightness.h"

#include <cstdlib>

#include "platform/linux/LogindBrightnessBackend.h"
#include "system/SysfsBacklight.h"

namespace orvessa::LinuxBrightness {

std::filesystem::path backlightFolder(const char* setting) {
  // An empty value counts as unset, so a variable set to empty keeps the default folder.
  return setting != nullptr && setting[0] != '\0' ? setting : defaultBacklightFolder;
}

std::filesystem::path backlightFolderFromEnvironment() {
  return backlightFolder(std::getenv(backlightFolderVariable));
}

std::unique_ptr<BrightnessBackend> makeBackend(const std::filesystem::path& backlightFolder,
                                               const DBusBus& systemBus) {
  const auto device = SysfsBacklight::findDevice(backlightFolder);
  if (!device) return nullptr;
  if (auto session = LogindBrightnessBackend::findSession(systemBus)) {
    return std::make_unique<LogindBrightnessBackend>(SysfsBacklight(*device), systemBus,
                                                     *session);
  }
  return SysfsBacklight::openWritable(backlightFolder);
}

std::unique_ptr<BrightnessBackend> makeBackendFromEnvironment() {
  return makeBackend(backlightFolderFromEnvironment());
}

}  // namespace orvessa::LinuxBrightness

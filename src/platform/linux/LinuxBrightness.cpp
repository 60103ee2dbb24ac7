#include "platform/linux/LinuxBrightness.h"

#include "platform/linux/LogindBrightnessBackend.h"
#include "system/BrightnessManager.h"
#include "system/SysfsBacklight.h"

namespace orvessa::LinuxBrightness {

std::unique_ptr<BrightnessBackend> makeBackend(const std::filesystem::path& sysfsRoot,
                                               const DBusBus& systemBus) {
  const auto device = SysfsBacklight::findDevice(sysfsRoot);
  if (!device) return nullptr;
  if (auto session = LogindBrightnessBackend::findSession(systemBus)) {
    return std::make_unique<LogindBrightnessBackend>(SysfsBacklight(*device), systemBus,
                                                     *session);
  }
  return SysfsBacklight::openWritable(sysfsRoot);
}

void installAsShared() {
  BrightnessManager::setSharedBackendFactory([] { return makeBackend(); });
}

}  // namespace orvessa::LinuxBrightness

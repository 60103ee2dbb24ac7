#include "system/InProcessSystemActions.h"

#include "system/AppLauncher.h"
#include "system/BrightnessManager.h"
#include "system/FileWipeManager.h"
#include "system/SystemPowerChain.h"

namespace orvessa {

InProcessSystemActions::InProcessSystemActions(Parts parts)
    : powerChain_(std::move(parts.powerChain)),
      launcher_(std::move(parts.launcher)),
      makeBrightnessBackend_(std::move(parts.makeBrightnessBackend)),
      keepAlive_(std::move(parts.sleepInhibitor)) {}

InProcessSystemActions::~InProcessSystemActions() = default;

void InProcessSystemActions::runPowerAction(PowerAction action) {
  if (powerChain_) powerChain_->runSystemEventScript(action);
}

void InProcessSystemActions::launchApplication(const std::string& applicationID) {
  if (launcher_) launcher_->launchApp(applicationID);
}

void InProcessSystemActions::wipeUserFolders(WipeReport done) {
  std::string report = FileWipeManager::wipeUserFolders();
  if (done) done(std::move(report));
}

void InProcessSystemActions::setBrightness(float level) { brightness().set(level); }

// A computer without a backlight logs so once, at the first order, not at every start.
BrightnessManager& InProcessSystemActions::brightness() {
  if (!brightness_) {
    brightness_ = std::make_unique<BrightnessManager>(
        makeBrightnessBackend_ ? makeBrightnessBackend_() : nullptr);
  }
  return *brightness_;
}

void InProcessSystemActions::engageKeepAwake() { keepAlive_.engage(); }

void InProcessSystemActions::releaseKeepAwake() { keepAlive_.release(); }

}  // namespace orvessa

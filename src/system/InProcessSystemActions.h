#pragma once

#include <functional>
#include <memory>

#include "system/AppLauncher.h"
#include "system/BrightnessBackend.h"
#include "system/DisplayKeepAlive.h"
#include "system/SystemActions.h"
#include "system/SystemPowerChain.h"

namespace orvessa {

class BrightnessManager;

// The system actions done by this process itself: the power chain, the application launcher,
// the folder wipe of the current user's home, the brightness backend and the display
// keep-alive. The headless program and the one-process windowed program use it. Main queue; the
// wipe blocks while it works and reports before it returns.
class InProcessSystemActions : public SystemActions {
 public:
  struct Parts {
    std::unique_ptr<SystemPowerChain> powerChain;
    std::unique_ptr<AppLauncher> launcher;
    // Made on the first brightness order, which logs whether brightness can be set; none: it
    // never can.
    std::function<std::unique_ptr<BrightnessBackend>()> makeBrightnessBackend;
    // What keeps the displays awake; none: the count is kept, nothing is inhibited.
    std::shared_ptr<DisplaySleepInhibitor> sleepInhibitor;
  };

  explicit InProcessSystemActions(Parts parts);
  ~InProcessSystemActions() override;

  void runPowerAction(PowerAction action) override;
  void launchApplication(const std::string& applicationID) override;
  void wipeUserFolders(WipeReport done) override;
  void setBrightness(float level) override;
  void engageKeepAwake() override;
  void releaseKeepAwake() override;

  const DisplayKeepAlive& keepAlive() const { return keepAlive_; }

 private:
  BrightnessManager& brightness();

  std::unique_ptr<SystemPowerChain> powerChain_;
  std::unique_ptr<AppLauncher> launcher_;
  std::function<std::unique_ptr<BrightnessBackend>()> makeBrightnessBackend_;
  std::unique_ptr<BrightnessManager> brightness_;
  DisplayKeepAlive keepAlive_;
};

}  // namespace orvessa

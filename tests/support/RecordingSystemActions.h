#pragma once

#include <deque>
#include <string>
#include <vector>

#include "system/SystemActions.h"

namespace orvessa::test {

// System actions that only note what was asked of them. The wipe answers `wipeReport` at once,
// or, with `holdWipes`, waits until the test calls `finishWipe`, as an agent answering over its
// socket would.
class RecordingSystemActions : public SystemActions {
 public:
  void runPowerAction(PowerAction action) override { powerActions.push_back(action); }
  void launchApplication(const std::string& applicationID) override {
    launched.push_back(applicationID);
  }
  void wipeUserFolders(WipeReport done) override;
  void setBrightness(float level) override { brightnessLevels.push_back(level); }
  void engageKeepAwake() override { ++keepAwakeCount; }
  void releaseKeepAwake() override {
    if (keepAwakeCount > 0) --keepAwakeCount;
  }

  // Answers the oldest held wipe; false when none is held.
  bool finishWipe(const std::string& report);

  std::vector<PowerAction> powerActions;
  std::vector<std::string> launched;
  std::vector<float> brightnessLevels;
  int wipes = 0;
  int keepAwakeCount = 0;
  std::string wipeReport = "wiped";
  bool holdWipes = false;

 private:
  std::deque<WipeReport> heldWipes_;
};

}  // namespace orvessa::test

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/UpdateInfo.h"

namespace orvessa {

class QuitGuard;
class UpdateChecker;

// The node's update state (the listener shows it) and the three things the window asks of the
// updater: check, download and prepare, restart into the update. It keeps the observable fields
// the about tab shows and writes the on-screen log lines. Main queue; the updater's completions come back
// there and reach this object only while it lives.
class UpdateControl {
 public:
  struct Services {
    std::shared_ptr<UpdateChecker> updater;
    QuitGuard& quitGuard;
    std::function<void(std::string line)> log;
    std::function<void(std::string_view field)> changed;
    // Ends the process through the application's quit path.
    std::function<void()> terminateApplication;
    // What the restarted program is given (the process's arguments, program path first).
    std::vector<std::string> arguments;
  };

  explicit UpdateControl(Services services);
  UpdateControl(const UpdateControl&) = delete;
  UpdateControl& operator=(const UpdateControl&) = delete;

  bool isCheckingUpdate() const { return isCheckingUpdate_; }
  const std::optional<std::string>& updateCheckStatusText() const { return statusText_; }
  bool isDownloadingUpdate() const { return isDownloadingUpdate_; }
  double updateDownloadProgress() const { return progress_; }
  const std::optional<std::filesystem::path>& stagedUpdateAppURL() const { return staged_; }
  const std::optional<UpdateInfo>& updateAvailable() const { return available_; }
  // Whether a release service is configured; without one the window offers no check.
  bool canCheck() const;

  void startAutomaticCheck();
  void checkForUpdatesManually();
  void startInPlaceUpdate();
  void restartAndApplyUpdate();

 private:
  void setStatus(std::string text);
  void setAvailable(const UpdateInfo& info);

  Services services_;
  bool isCheckingUpdate_ = false;
  std::optional<std::string> statusText_;
  bool isDownloadingUpdate_ = false;
  double progress_ = 0;
  std::optional<std::filesystem::path> staged_;
  std::optional<UpdateInfo> available_;
  // A root installer's run is under way: a second click starts no second one.
  bool isInstalling_ = false;
  std::shared_ptr<UpdateControl*> alive_ = std::make_shared<UpdateControl*>(this);
};

}  // namespace orvessa

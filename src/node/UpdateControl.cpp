/*
 * Drives update checks, the download and staging of an update package, and the restart that
 * applies it, all through the updater, announcing each changed field by name through changed and
 * each step through log. Every updater callback holds only a weak reference taken from alive_, so
 * a result that arrives once that shared pointer is gone is dropped. The calls build on each
 * other: startInPlaceUpdate needs an update found by a check, and restartAndApplyUpdate needs the
 * path a successful download staged.
 */
#include "node/UpdateControl.h"

#include "control/PeerText.h"
#include "guard/QuitGuard.h"
#include "system/UpdateChecker.h"

namespace orvessa {

UpdateControl::UpdateControl(Services services) : services_(std::move(services)) {}

bool UpdateControl::canCheck() const { return services_.updater->isConfigured(); }

void UpdateControl::setStatus(std::string text) {
  statusText_ = std::move(text);
  services_.changed("updateCheckStatusText");
}

void UpdateControl::setAvailable(const UpdateInfo& info) {
  available_ = info;
  services_.changed("updateAvailable");
}

void UpdateControl::startAutomaticCheck() {
  std::weak_ptr<UpdateControl*> alive = alive_;
  // The automatic check stays quiet: a failure or an up-to-date answer changes nothing, and only a
  // found update is stored and logged; the success flag goes unused.
  services_.updater->checkForUpdate([alive](std::optional<UpdateInfo> info, bool) {
    auto self = alive.lock();
    if (!self || !info) return;
    (*self)->setAvailable(*info);
    (*self)->services_.log("發現新版本（" + info->version + "），可前往 GitHub 下載");
  });
}

void UpdateControl::checkForUpdatesManually() {
  isCheckingUpdate_ = true;
  services_.changed("isCheckingUpdate");
  setStatus("正在檢查更新…");
  services_.log("正在檢查更新…");
  std::weak_ptr<UpdateControl*> alive = alive_;
  services_.updater->checkForUpdate([alive](std::optional<UpdateInfo> info, bool succeeded) {
    auto self = alive.lock();
    if (!self) return;
    UpdateControl& control = **self;
    control.isCheckingUpdate_ = false;
    control.services_.changed("isCheckingUpdate");
    // Three outcomes, each with its own status and log line: an update found, a check that
    // succeeded with nothing newer, or a failed check.
    if (info) {
      const std::string text = "發現新版本（" + info->version + "）";
      control.setStatus(text);
      control.services_.log(text);
      control.setAvailable(*info);
    } else if (succeeded) {
      const auto& local = control.services_.updater->build().localDisplayVersion;
      control.setStatus("目前已是最新版本（" + local + "）");
      control.services_.log("已是最新版本（" + local + "）");
    } else {
      control.setStatus("檢查失敗（無法連線 GitHub）");
      control.services_.log("檢查失敗（無法連線 GitHub）");
    }
  });
}

void UpdateControl::startInPlaceUpdate() {
  // Does nothing without an offered update that has a download URL, or while a download runs,
  // since the flag is cleared only when the download completes.
  if (!available_ || available_->url.empty() || isDownloadingUpdate_) return;
  isDownloadingUpdate_ = true;
  // The package staged earlier is dropped before the new download starts, so a restart cannot
  // apply it in the meantime.
  staged_.reset();
  services_.changed("isDownloadingUpdate");
  services_.changed("stagedUpdateAppURL");
  services_.log("開始下載更新套件（" + available_->version + "）...");
  std::weak_ptr<UpdateControl*> alive = alive_;
  services_.updater->downloadAndPrepareInPlaceUpdate(
      available_->url, available_->size,
      [alive](double fraction, const std::string& text) {
        auto self = alive.lock();
        if (!self) return;
        (*self)->progress_ = fraction;
        (*self)->services_.changed("updateDownloadProgress");
        (*self)->setStatus(text);
      },
      [alive](UpdateChecker::PrepareResult result) {
        auto self = alive.lock();
        if (!self) return;
        UpdateControl& control = **self;
        control.isDownloadingUpdate_ = false;
        control.services_.changed("isDownloadingUpdate");
        // The result holds either the staged folder's path or an UpdateError; on an error the
        // staged path stays empty.
        if (const auto* staged = std::get_if<std::filesystem::path>(&result)) {
          control.staged_ = *staged;
          control.services_.changed("stagedUpdateAppURL");
          control.setStatus("更新已就緒，點擊「立即重啟」即可完成更新");
          // The folder's name came with the archive.
          control.services_.log("更新已解壓就緒：" + PeerText::forLog(staged->string(), 1024));
          return;
        }
        control.staged_.reset();
        control.services_.changed("stagedUpdateAppURL");
        const auto text = "更新準備失敗：" + std::get<UpdateError>(result).description();
        control.setStatus(text);
        control.services_.log(text);
      });
}

void UpdateControl::restartAndApplyUpdate() {
  if (!staged_) return;
  // The service's package goes to the root installer, which takes a while and may refuse; the
  // window says so until it has ended.
  const bool rootInstaller = services_.updater->installsThroughRootInstaller();
  if (rootInstaller) {
    // Only the root-installer path guards against a second start; the in-place script path sets no
    // flag.
    if (isInstalling_) return;
    isInstalling_ = true;
    const std::string text = "正在由系統安裝程式安裝更新…";
    setStatus(text);
    services_.log(text);
  } else {
    services_.log("正在啟動就地更新腳本並重啟...");
  }
  // All arguments but the first are passed on; the empty check keeps begin() + 1 from running past
  // an empty list.
  std::vector<std::string> arguments(
      services_.arguments.empty() ? services_.arguments.end() : services_.arguments.begin() + 1,
      services_.arguments.end());
  std::weak_ptr<UpdateControl*> alive = alive_;
  services_.updater->restartAndApplyUpdate(
      *staged_, std::move(arguments), [alive, rootInstaller](std::optional<UpdateError> error) {
        auto self = alive.lock();
        if (!self) return;
        UpdateControl& control = **self;
        control.isInstalling_ = false;
        // A refusal by the root installer leaves the application running, with the reason in the
        // status.
        if (error && error->which() == UpdateError::Case::installerRefused) {
          const auto text = "更新安裝失敗：" + error->description();
          control.setStatus(text);
          control.services_.log(text);
          return;
        }
        if (error) {
          control.services_.log("重啟更新失敗：" + error->description());
          // Without an administrator the window still says what there is and how it gets in.
          if (error->which() == UpdateError::Case::administratorRequired && control.available_) {
            control.setStatus("發現新版本（" + control.available_->version + "）。" +
                              error->description());
          } else {
            control.setStatus("重啟更新失敗：" + error->description());
          }
          return;
        }
        if (rootInstaller) control.services_.log("更新已安裝，正在以新版本重新啟動…");
        // Only a restart without error ends the application, and the quit guard is authorized
        // before terminating.
        control.services_.quitGuard.authorizeQuit();
        control.services_.terminateApplication();
      });
}

}  // namespace orvessa

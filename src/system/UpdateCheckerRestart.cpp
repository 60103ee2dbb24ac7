// Step two of an update: swap the staged tree in (or have the package manager install the staged
// package) once this process has ended, and start the program again.
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "control/AtomicFile.h"
#include "control/DiagLog.h"
#include "control/PreferenceKeys.h"
#include "control/PreferenceStore.h"
#include "control/RandomUUID.h"
#include "system/ChildProcessRunner.h"
#include "system/RootUpdateInstaller.h"
#include "system/UpdateChecker.h"
#include "system/UpdateWorker.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;

// RESTART is "relaunch" or "service-manager". To relaunch, the script waits (at most 10 s) for
// the old process to end and then starts the program again with the arguments it had. Under a
// service manager the old process waits for the script instead and ends after it, and the manager
// starts the next one: the tree is swapped under the running program, which Linux allows (the
// running program keeps its files until it ends), and the script's status says whether the swap
// happened. The new tree is copied next to the old one and renamed into place, so a failed copy or
// rename leaves the installed tree as it was. Every value arrives as an argument and is only ever
// quoted, never read as code.
constexpr const char* scriptText = R"(#!/bin/bash
PID=$1
TARGET_APP="$2"
STAGED_APP="$3"
RESTART="$4"
shift 4

if [ "$RESTART" = relaunch ]; then
    COUNT=0
    while kill -0 "$PID" 2>/dev/null && [ $COUNT -lt 50 ]; do
        sleep 0.2
        COUNT=$((COUNT + 1))
    done
fi

STATUS=0
if [ -n "$STAGED_APP" ]; then
    STATUS=1
    if [ -d "$STAGED_APP" ] && [ -n "$TARGET_APP" ]; then
        NEW_APP="$TARGET_APP.new.$$"
        OLD_APP="$TARGET_APP.old.$$"
        rm -rf "$NEW_APP"
        if cp -a "$STAGED_APP" "$NEW_APP"; then
            if [ ! -e "$TARGET_APP" ] || mv "$TARGET_APP" "$OLD_APP"; then
                if mv "$NEW_APP" "$TARGET_APP"; then
                    rm -rf "$OLD_APP" "$STAGED_APP"
                    STATUS=0
                elif [ -e "$OLD_APP" ]; then
                    mv "$OLD_APP" "$TARGET_APP"
                fi
            fi
        fi
        rm -rf "$NEW_APP"
    fi
    [ $STATUS -eq 0 ] || echo "could not swap $STAGED_APP in for $TARGET_APP" >&2
fi

if [ "$RESTART" = relaunch ]; then
    setsid "$TARGET_APP/bin/orvessa-student" "$@" </dev/null >/dev/null 2>&1 &
fi
rm -f "$0"
exit $STATUS)";

constexpr const char* relaunchMode = "relaunch";
constexpr const char* serviceManagerMode = "service-manager";

}  // namespace

const char* UpdateChecker::restartScript() { return scriptText; }

std::string UpdateChecker::privilegedInstaller() const {
  if (const char* value = std::getenv(privilegedInstallerVariable); value && value[0] != '\0') {
    return value;
  }
  if (auto stored = services_.preferences->readText(PreferenceKeys::privilegedInstaller);
      stored && !stored->empty()) {
    return *stored;
  }
  return defaultPrivilegedInstaller;
}

std::optional<UpdateError> UpdateChecker::runRestartScript(
    const fs::path& staged, const std::vector<std::string>& arguments) {
  const auto script = fs::temp_directory_path() / ("orvessa_apply_" + randomUUID() + ".sh");
  if (auto error = AtomicFile::replaceContents(script, scriptText, 0700)) {
    return UpdateError::fileOperationFailed("無法寫入 " + script.string() + "（" +
                                            error.message() + "）");
  }
  std::error_code error;
  fs::permissions(script, fs::perms(0755), error);
  if (error) {
    fs::remove(script, error);
    return UpdateError::fileOperationFailed("無法設定 " + script.string());
  }
  const bool relaunch = !services_.restartedByServiceManager;
  std::vector<std::string> command{"/bin/bash", script.string(), std::to_string(::getpid()),
                                   installation().root.string(), staged.string(),
                                   relaunch ? relaunchMode : serviceManagerMode};
  command.insert(command.end(), arguments.begin(), arguments.end());
  // The relaunching script outlives this process; the other one ends before it.
  auto why = relaunch ? services_.processes->startDetached(command)
                      : services_.processes->runToEnd(command);
  if (why) {
    fs::remove(script, error);
    return UpdateError::fileOperationFailed(*why);
  }
  return std::nullopt;
}

void UpdateChecker::onUpdateThread(std::function<std::optional<UpdateError>(UpdateChecker&)> work,
                                   ApplyCompletion completion) {
  std::weak_ptr<UpdateChecker> weak = weak_from_this();
  auto mainQueue = services_.mainQueue;
  worker_->post([weak, mainQueue, work = std::move(work), completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return;
    auto error = work(*self);
    mainQueue->post([weak, error, completion] {
      if (weak.lock()) completion(error);
    });
  });
}

void UpdateChecker::restartAndApplyUpdate(const fs::path& stagedAppURL,
                                          std::vector<std::string> arguments,
                                          ApplyCompletion completion) {
  const bool serviceManager = services_.restartedByServiceManager;
  if (installation().kind == Installation::Kind::perUserTree) {
    if (!serviceManager) {
      completion(runRestartScript(stagedAppURL, arguments));
      return;
    }
    // The swap runs to its end before the program quits (copying the tree takes a moment), so
    // that the service manager's restart finds the new tree and a failure keeps this one running.
    onUpdateThread([stagedAppURL](UpdateChecker& self) { return self.runRestartScript(stagedAppURL, {}); },
                   std::move(completion));
    return;
  }
  std::weak_ptr<UpdateChecker> weak = weak_from_this();
  // Installed, nothing is left to swap: the script only starts the new program, unless the
  // service manager does that once this one ends.
  auto restartWhenInstalled = [weak, serviceManager, arguments = std::move(arguments),
                               completion = std::move(completion)](
                                  std::optional<UpdateError> error) {
    auto self = weak.lock();
    if (!self) return;
    if (!error && !serviceManager) error = self->runRestartScript({}, arguments);
    completion(error);
  };
  if (installsThroughRootInstaller()) {
    // The root installer takes the package from the hand-off folder alone, whatever the caller
    // names; the installation takes a while, so it waits on the update thread.
    onUpdateThread(
        [](UpdateChecker& self) -> std::optional<UpdateError> {
          DiagLog::log("正在啟動系統安裝程式安裝更新套件");
          const auto stopping = [worker = self.worker_.get()] { return worker->isStopping(); };
          if (auto failure = self.services_.rootInstaller->install(stopping)) {
            DiagLog::log("更新套件未安裝：" + *failure);
            return UpdateError::installerRefused(*failure);
          }
          DiagLog::log("系統安裝程式已安裝更新套件");
          return std::nullopt;
        },
        std::move(restartWhenInstalled));
    return;
  }
  // The package is root's to replace: the package manager installs it once an administrator
  // authorises that, which may take a while, so it waits on the update thread.
  const std::vector<std::string> install{privilegedInstaller(), packageManager, "install",
                                         "--yes", stagedAppURL.string()};
  onUpdateThread(
      [install, stagedAppURL](UpdateChecker& self) -> std::optional<UpdateError> {
        if (const auto failure = self.services_.processes->runToEnd(install)) {
          DiagLog::log("更新套件未安裝：" + *failure);
          return UpdateError::administratorRequired(stagedAppURL.string());
        }
        return std::nullopt;
      },
      std::move(restartWhenInstalled));
}

bool UpdateChecker::installsThroughRootInstaller() const {
  return installation().kind == Installation::Kind::package && services_.rootInstaller &&
         !services_.packageHandOff.empty();
}

}  // namespace orvessa

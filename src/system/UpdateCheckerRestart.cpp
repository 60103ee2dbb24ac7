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
#include "system/UpdateChecker.h"
#include "system/UpdateWorker.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;

// Waits (at most 10 s) for the old process to end. The new tree is copied next to the old one
// and renamed into place, so a failed copy or rename leaves the installed tree as it was; the
// program then starts again with the arguments it had. Every value arrives as an argument and is
// only ever quoted, never read as code.
constexpr const char* scriptText = R"(#!/bin/bash
PID=$1
TARGET_APP="$2"
STAGED_APP="$3"
shift 3

COUNT=0
while kill -0 "$PID" 2>/dev/null && [ $COUNT -lt 50 ]; do
    sleep 0.2
    COUNT=$((COUNT + 1))
done

if [ -d "$STAGED_APP" ] && [ -n "$TARGET_APP" ]; then
    NEW_APP="$TARGET_APP.new.$$"
    OLD_APP="$TARGET_APP.old.$$"
    rm -rf "$NEW_APP"
    if cp -a "$STAGED_APP" "$NEW_APP"; then
        if [ ! -e "$TARGET_APP" ] || mv "$TARGET_APP" "$OLD_APP"; then
            if mv "$NEW_APP" "$TARGET_APP"; then
                rm -rf "$OLD_APP" "$STAGED_APP"
            elif [ -e "$OLD_APP" ]; then
                mv "$OLD_APP" "$TARGET_APP"
            fi
        fi
    fi
    rm -rf "$NEW_APP"
fi

setsid "$TARGET_APP/bin/orvessa-student" "$@" </dev/null >/dev/null 2>&1 &
rm -f "$0")";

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

std::optional<UpdateError> UpdateChecker::startRestartScript(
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
  std::vector<std::string> command{"/bin/bash", script.string(), std::to_string(::getpid()),
                                   installation().root.string(), staged.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  if (auto why = services_.processes->startDetached(command)) {
    fs::remove(script, error);
    return UpdateError::fileOperationFailed(*why);
  }
  return std::nullopt;
}

void UpdateChecker::restartAndApplyUpdate(const fs::path& stagedAppURL,
                                          std::vector<std::string> arguments,
                                          ApplyCompletion completion) {
  if (installation().kind == Installation::Kind::perUserTree) {
    completion(startRestartScript(stagedAppURL, arguments));
    return;
  }
  // The package is root's to replace: the package manager installs it once an administrator
  // authorises that, which may take a while, so it waits on the update thread.
  std::weak_ptr<UpdateChecker> weak = weak_from_this();
  auto mainQueue = services_.mainQueue;
  const std::vector<std::string> install{privilegedInstaller(), packageManager, "install",
                                         "--yes", stagedAppURL.string()};
  worker_->post([weak, mainQueue, install, stagedAppURL, arguments = std::move(arguments),
                 completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return;
    const auto failure = self->services_.processes->runToEnd(install);
    mainQueue->post([weak, failure, stagedAppURL, arguments, completion] {
      auto self = weak.lock();
      if (!self) return;
      if (failure) {
        DiagLog::log("更新套件未安裝：" + *failure);
        completion(UpdateError::administratorRequired(stagedAppURL.string()));
        return;
      }
      // Installed: nothing is left to swap, the script only restarts the program.
      completion(self->startRestartScript({}, arguments));
    });
  });
}

}  // namespace orvessa

#pragma once

#include <optional>
#include <string>

#include "guard/ProtectedSetting.h"
#include "guard/SettingChangeVerdict.h"

namespace orvessa {

class AdminPasswordCheck;

// Who may change a protected setting: anyone while no administrator password is stored, else
// only a request that carries that password, and none while wrong passwords have paused the
// checks. The decision alone, so the process that owns the settings can apply it to every
// request, whoever asks. Main thread (it reads the store and runs the password check, which
// takes a good part of a second on purpose).
class SettingsChangePolicy {
 public:
  explicit SettingsChangePolicy(AdminPasswordCheck& password);

  // Whether a change must come with the administrator password.
  bool needsPassword() const;

  SettingChangeVerdict check(ProtectedSetting setting,
                             const std::optional<std::string>& adminPassword);

  // Runs `change` only when `check` allows it; the verdict says which.
  template <typename Change>
  SettingChangeVerdict apply(ProtectedSetting setting,
                             const std::optional<std::string>& adminPassword, Change&& change) {
    SettingChangeVerdict verdict = check(setting, adminPassword);
    if (verdict.allowed()) change();
    return verdict;
  }

  static SettingChangeVerdict refusal(SettingChangeVerdict::Outcome outcome,
                                      ProtectedSetting setting);
  // What an allowed change says while no password is stored: anyone could have made it.
  static std::string openChangeNotice(ProtectedSetting setting);

 private:
  AdminPasswordCheck& password_;
};

}  // namespace orvessa

#include "guard/SettingsChangePolicy.h"

#include "guard/KioskConfig.h"

namespace orvessa {

SettingsChangePolicy::SettingsChangePolicy(KioskConfig& config) : config_(config) {}

bool SettingsChangePolicy::needsPassword() const { return config_.hasAdminPassword(); }

SettingChangeVerdict SettingsChangePolicy::check(
    ProtectedSetting setting, const std::optional<std::string>& adminPassword) const {
  using Outcome = SettingChangeVerdict::Outcome;
  if (!config_.hasAdminPassword()) return {};
  if (config_.isPasswordRecordLost()) return refusal(Outcome::passwordRecordLost, setting);
  if (!adminPassword || adminPassword->empty()) return refusal(Outcome::passwordMissing, setting);
  if (!config_.verify(*adminPassword)) return refusal(Outcome::passwordWrong, setting);
  return {};
}

SettingChangeVerdict SettingsChangePolicy::refusal(SettingChangeVerdict::Outcome outcome,
                                                   ProtectedSetting setting) {
  using Outcome = SettingChangeVerdict::Outcome;
  const std::string name(protectedSettingName(setting));
  switch (outcome) {
    case Outcome::allowed:
      return {};
    case Outcome::cancelled:
      return {outcome, "⚠️ 已取消，" + name + "未變更"};
    case Outcome::passwordMissing:
      return {outcome, "⚠️ 未輸入管理員密碼，" + name + "未變更"};
    case Outcome::passwordWrong:
      return {outcome, "⚠️ 管理員密碼不正確，" + name + "未變更"};
    case Outcome::passwordRecordLost:
      return {outcome, "⚠️ 管理員密碼紀錄已遺失，" + name +
                           "未變更；請由教師端重新設定管理員密碼"};
  }
  return {Outcome::passwordWrong, "⚠️ " + name + "未變更"};
}

}  // namespace orvessa

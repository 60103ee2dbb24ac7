/*
 * Turns the administrator password check's result into a verdict on changing one protected
 * setting. `check` maps each `AdminPasswordCheck` result to an outcome. No stored password opens
 * the change to anyone, the right password gives a default verdict, and every other result goes
 * through `refusal`, which pairs the outcome with a message naming the setting.
 */
#include "guard/SettingsChangePolicy.h"

#include "guard/AdminPasswordCheck.h"

namespace orvessa {

SettingsChangePolicy::SettingsChangePolicy(AdminPasswordCheck& password) : password_(password) {}

bool SettingsChangePolicy::needsPassword() const { return password_.isPasswordStored(); }

SettingChangeVerdict SettingsChangePolicy::check(ProtectedSetting setting,
                                                 const std::optional<std::string>& adminPassword) {
  using Outcome = SettingChangeVerdict::Outcome;
  switch (password_.check(adminPassword)) {
    case AdminPasswordCheck::Result::noPasswordStored:
      return {Outcome::open, {}};
    case AdminPasswordCheck::Result::right:
      // The right password yields a default-constructed verdict with no message; `apply` runs the
      // change when that verdict's `allowed()` says so.
      return {};
    case AdminPasswordCheck::Result::missing:
      return refusal(Outcome::passwordMissing, setting);
    case AdminPasswordCheck::Result::wrong:
      return refusal(Outcome::passwordWrong, setting);
    case AdminPasswordCheck::Result::recordLost:
      return refusal(Outcome::passwordRecordLost, setting);
    case AdminPasswordCheck::Result::paused:
      return refusal(Outcome::paused, setting);
  }
  // Reached only for a result outside the listed values, and then refused as a wrong password
  // rather than let through.
  return refusal(Outcome::passwordWrong, setting);
}

SettingChangeVerdict SettingsChangePolicy::refusal(SettingChangeVerdict::Outcome outcome,
                                                   ProtectedSetting setting) {
  using Outcome = SettingChangeVerdict::Outcome;
  const std::string name(protectedSettingName(setting));
  switch (outcome) {
    // `allowed` and `open` are no refusals: they come back unchanged, with an empty message.
    case Outcome::allowed:
    case Outcome::open:
      return {outcome, {}};
    case Outcome::cancelled:
      return {outcome, "⚠️ 已取消，" + name + "未變更"};
    case Outcome::passwordMissing:
      return {outcome, "⚠️ 未輸入管理員密碼，" + name + "未變更"};
    case Outcome::passwordWrong:
      return {outcome, "⚠️ 管理員密碼不正確，" + name + "未變更"};
    case Outcome::passwordRecordLost:
      return {outcome, "⚠️ 管理員密碼紀錄已遺失，" + name +
                           "未變更；請由教師端重新設定管理員密碼"};
    case Outcome::paused:
      return {outcome, "⚠️ 管理員密碼錯誤次數過多，請稍後再試，" + name + "未變更"};
  }
  // Reached only for an outcome outside the enumeration: reported as a wrong password with a bare
  // not-changed message.
  return {Outcome::passwordWrong, "⚠️ " + name + "未變更"};
}

std::string SettingsChangePolicy::openChangeNotice(ProtectedSetting setting) {
  return "⚠️ 尚未設定管理員密碼：任何使用這台電腦的人都能變更" +
         std::string(protectedSettingName(setting));
}

}  // namespace orvessa

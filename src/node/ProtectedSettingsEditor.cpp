/*
 * Decides and applies one requested change to a protected setting or to the administrator
 * password. change maps the channel's name to a ProtectedSetting and checks the value for that
 * kind of setting. It then lets SettingsChangePolicy judge the password, and only after that
 * writes through ClassroomAuth, the preference store, the update checker or the node's switches.
 * Wrong passwords on either path feed one counter and a pause deadline on the monotonic clock,
 * which is checked before a supplied password is judged again.
 */
#include "node/ProtectedSettingsEditor.h"

#include <array>
#include <string_view>
#include <utility>

#include "control/ClassroomAuth.h"
#include "control/ClassroomContext.h"
#include "control/PreferenceKeys.h"
#include "control/PreferenceStore.h"
#include "control/TextTrimming.h"
#include "guard/KioskConfig.h"
#include "guard/KioskError.h"
#include "guard/KioskModeController.h"
#include "guard/ProtectedSetting.h"
#include "guard/SettingsChangePolicy.h"
#include "multicast/MulticastGroup.h"
#include "multicast/MulticastTransport.h"
#include "runtime/Clock.h"
#include "system/UpdateChannel.h"
#include "system/UpdateChecker.h"

namespace orvessa {
namespace {

struct NamedSetting {
  std::string_view name;
  ProtectedSetting setting;
};

// The lookup is an exact, case-sensitive linear scan of this table, so a name like "TLS" is
// unknown and refused.
constexpr std::array<NamedSetting, 7> namedSettings{{
    {"classroomPIN", ProtectedSetting::classroomPIN},
    {"tls", ProtectedSetting::tls},
    {"multicastGroup", ProtectedSetting::multicastGroup},
    {"relayMode", ProtectedSetting::relayMode},
    {"dualDisplay", ProtectedSetting::dualDisplay},
    {"startAtLogin", ProtectedSetting::startAtLogin},
    {"updateChannel", ProtectedSetting::updateChannel},
}};

std::optional<ProtectedSetting> settingNamed(std::string_view name) {
  for (const auto& named : namedSettings) {
    if (named.name == name) return named.setting;
  }
  return std::nullopt;
}

// Only the exact lowercase words count; "True", "1" or " true" give none, which refuses any flag
// setting.
std::optional<bool> flagValue(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

ProtectedSettingsEditor::Answer accepted(std::string text) { return {true, std::move(text)}; }
ProtectedSettingsEditor::Answer refused(std::string text) { return {false, std::move(text)}; }

std::string unchanged(std::string_view name) { return "⚠️ 設定值無效，" + std::string(name) + "未變更"; }

}  // namespace

ProtectedSettingsEditor::ProtectedSettingsEditor(Services services)
    : services_(std::move(services)) {}

std::optional<std::string> ProtectedSettingsEditor::pausedRefusal(
    const std::string& settingName) const {
  // The pause is over once the monotonic clock reaches pausedUntil_; the initial zero deadline
  // means no pause.
  if (services_.clock.monotonicNow() >= pausedUntil_) return std::nullopt;
  return "⚠️ 管理員密碼錯誤次數過多，請稍後再試，" + settingName + "未變更";
}

void ProtectedSettingsEditor::passwordChecked(bool right) {
  if (right) {
    wrongPasswords_ = 0;
    return;
  }
  // The count is not reset by misses, so each miss sets the deadline from now with
  // KioskModeController's pause for the running count.
  ++wrongPasswords_;
  pausedUntil_ = services_.clock.monotonicNow() +
                 KioskModeController::pauseAfterFailedUnlocks(wrongPasswords_);
}

ProtectedSettingsEditor::Answer ProtectedSettingsEditor::change(
    const std::string& settingName, const std::string& value,
    const std::optional<std::string>& adminPassword) {
  // The administrator password takes its own path before the lookup, which is why it is not in the
  // table.
  if (settingName == adminPasswordSetting) return changeAdminPassword(value, adminPassword);
  const std::optional<ProtectedSetting> setting = settingNamed(settingName);
  if (!setting) {
    if (services_.log) services_.log("工作階段代理程式要求變更不明的設定，已拒絕");
    return refused("⚠️ 不明的設定，未變更");
  }
  // Logs and refusal texts use the setting's display name, not the raw name received from the
  // channel.
  const std::string name(protectedSettingName(*setting));

  // A value this node cannot take is refused before the password is looked at.
  const std::optional<bool> flag = flagValue(value);
  // Only the PIN and the group use the trimmed text; flags and the update channel compare value as
  // given, so "stable " is refused.
  const std::string trimmed(TextTrimming::trimmedWhitespaceAndNewlines(value));
  std::optional<MulticastGroup> group;
  switch (*setting) {
    case ProtectedSetting::tls:
    case ProtectedSetting::relayMode:
    case ProtectedSetting::dualDisplay:
    case ProtectedSetting::startAtLogin:
      if (!flag) return refused(unchanged(name));
      break;
    case ProtectedSetting::multicastGroup:
      // An empty or whitespace-only group leaves group unset, and the apply step then removes the
      // stored group.
      if (!trimmed.empty()) {
        group = MulticastGroup::parse(trimmed);
        if (!group || !group->isInMulticastRange()) {
          return refused("⚠️ 請輸入有效 IPv4 組播位址（224.x.x.x – 239.x.x.x）");
        }
      }
      break;
    case ProtectedSetting::updateChannel:
      if (value != "stable" && value != "preview") return refused(unchanged(name));
      break;
    case ProtectedSetting::classroomPIN:
      break;
  }

  SettingsChangePolicy policy(services_.kioskConfig);
  // The pause is enforced only when the policy needs a password and a non-empty one was given;
  // otherwise the policy judges the request without it.
  if (policy.needsPassword() && adminPassword && !adminPassword->empty()) {
    if (auto paused = pausedRefusal(name)) return refused(*paused);
  }
  const SettingChangeVerdict verdict = policy.check(*setting, adminPassword);
  // Only a passwordWrong verdict counts as a miss; other refusals leave the counter alone.
  if (verdict.outcome == SettingChangeVerdict::Outcome::passwordWrong) passwordChecked(false);
  if (!verdict.allowed()) {
    if (services_.log) services_.log("本機設定變更已拒絕：" + name);
    return refused(verdict.refusal);
  }
  // This is reached only for an allowed change, and the count is reset only when a password was
  // part of the decision.
  if (policy.needsPassword()) passwordChecked(true);
  if (services_.log) services_.log("本機設定變更已套用：" + name);

  const ClassroomContext& classroom = *services_.classroom;
  switch (*setting) {
    case ProtectedSetting::classroomPIN:
      if (!trimmed.empty()) {
        ClassroomAuth::setClassroomPIN(trimmed, classroom);
        return accepted("✓ 已套用教室 PIN（重啟 App 或重新連線生效）");
      }
      // Clearing the PIN also switches TLS off.
      ClassroomAuth::setClassroomPIN(std::nullopt, classroom);
      ClassroomAuth::setTLSEnabled(false, classroom);
      return accepted("✓ 已清除教室 PIN");
    case ProtectedSetting::tls:
      ClassroomAuth::setTLSEnabled(*flag, classroom);
      return accepted(*flag ? "✓ 已啟用 TLS-PSK 端到端加密" : "✓ 已關閉 TLS 加密");
    case ProtectedSetting::multicastGroup: {
      if (!group) {
        services_.preferences->remove(PreferenceKeys::multicastGroup);
        return accepted("✓ 已恢復預設 " + std::string(MulticastTransport::defaultGroup));
      }
      services_.preferences->write(PreferenceKeys::multicastGroup, PreferenceValue::text(trimmed));
      // When the parsed address prints differently from what was typed, the answer adds the dotted
      // form; the typed text is what gets stored.
      const std::string joined = group->dottedText();
      return accepted("✓ 已設定組播群組：" + trimmed +
                      (joined == trimmed ? "" : "（即 " + joined + "）"));
    }
    case ProtectedSetting::relayMode:
      // Relay mode, dual display and start at login answer with empty text; if the switch is
      // missing, the change is still accepted and nothing is changed.
      if (services_.setRelayMode) services_.setRelayMode(*flag);
      return accepted("");
    case ProtectedSetting::dualDisplay:
      if (services_.setRelayDualDisplay) services_.setRelayDualDisplay(*flag);
      return accepted("");
    case ProtectedSetting::startAtLogin:
      if (services_.setStartAtLogin) {
        // Start at login is the one setting that can be refused after the policy allowed it, when
        // the switch returns an error text. By then the password count has already been reset.
        if (auto error = services_.setStartAtLogin(*flag)) {
          return refused("自動啟動設定失敗：" + *error);
        }
      }
      return accepted("");
    case ProtectedSetting::updateChannel:
      UpdateChecker::setPreferredChannel(
          *services_.preferences, value == "preview" ? UpdateChannel::preview : UpdateChannel::stable);
      return accepted("");
  }
  return refused(unchanged(name));
}

ProtectedSettingsEditor::Answer ProtectedSettingsEditor::changeAdminPassword(
    const std::string& newPassword, const std::optional<std::string>& oldPassword) {
  KioskConfig& config = services_.kioskConfig;
  // With no password yet, the old password is ignored and no pause applies, so the first password
  // can be set without one.
  const bool hadPassword = config.hasAdminPassword();
  if (hadPassword) {
    if (auto paused = pausedRefusal("管理員密碼")) return refused(*paused);
  }
  try {
    config.setAdminPassword(newPassword, hadPassword ? oldPassword : std::nullopt);
  } catch (const KioskError& error) {
    if (services_.log) services_.log("管理員密碼變更已拒絕：" + std::string(error.description()));
    // Only an old-password mismatch counts as a wrong guess; other KioskErrors are reported as
    // save failures and leave the counter alone.
    if (error.which() == KioskError::Case::oldPasswordMismatch) {
      passwordChecked(false);
      return refused(error.description());
    }
    return refused(std::string("保存失敗: ") + error.description());
  }
  // The counter is reset only when an old password was actually checked.
  if (hadPassword) passwordChecked(true);
  if (services_.log) services_.log(hadPassword ? "管理員密碼已變更" : "管理員密碼已設定");
  return accepted(hadPassword ? "✓ 密碼已變更（雜湊儲存，僅用於本地緊急解鎖）"
                              : "✓ 密碼已保存（雜湊儲存，僅用於本地緊急解鎖）");
}

}  // namespace orvessa

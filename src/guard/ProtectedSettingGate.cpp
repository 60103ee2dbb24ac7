/*
 * Collects the administrator password for a protected-setting change through a modal alert, and
 * shows refusals. collect refuses early when the record is lost; otherwise it prompts and returns
 * either a cancelled refusal or the typed text. The settings owner checks that text, not this
 * code.
 */
#include "guard/ProtectedSettingGate.h"

#include <string>

#include "guard/Alert.h"
#include "guard/AlertPresenter.h"
#include "guard/SettingsChangePolicy.h"

namespace orvessa {

ProtectedSettingGate::ProtectedSettingGate(AlertPresenter& alerts) : alerts_(alerts) {}

ProtectedSettingGate::Pass ProtectedSettingGate::collect(ProtectedSetting setting,
                                                         bool passwordStored, bool recordLost) {
  // With no password stored, this returns a default Pass: its verdict defaults to allowed and it
  // carries no password.
  if (!passwordStored) return {};
  // Nothing typed can verify against a vanished record: say so instead of asking.
  if (recordLost) {
    return {SettingsChangePolicy::refusal(SettingChangeVerdict::Outcome::passwordRecordLost,
                                          setting),
            std::nullopt};
  }
  const AlertResponse response = alerts_.runModal(Alert{
      .style = Alert::Style::warning,
      .message = "需要管理員密碼",
      .informativeText = "變更「" + std::string(protectedSettingName(setting)) +
                         "」會影響教師端的課堂管控。\n請輸入本機管理員密碼。",
      .buttons = {"變更", "取消"},
      .secureField = Alert::SecureTextField{.placeholder = "管理員密碼", .width = 240, .height = 24},
  });
  // Any answer other than the first button, the change button, counts as a cancel.
  if (!response.isFirstButton()) {
    return {SettingsChangePolicy::refusal(SettingChangeVerdict::Outcome::cancelled, setting),
            std::nullopt};
  }
  // The verdict keeps its default, and the typed text is passed on unchecked.
  return {{}, response.fieldText};
}

void ProtectedSettingGate::showRefusal(const SettingChangeVerdict& verdict) {
  // Allowed, open and cancelled verdicts show nothing; every other outcome shows its refusal text.
  if (verdict.allowed() || verdict.outcome == SettingChangeVerdict::Outcome::cancelled) return;
  showRefusal(verdict.refusal);
}

void ProtectedSettingGate::showRefusal(const std::string& text) {
  alerts_.runModal(Alert{.style = Alert::Style::critical,
                         .message = "無法變更設定",
                         .informativeText = text,
                         .buttons = {"好"},
                         .secureField = std::nullopt});
}

}  // namespace orvessa

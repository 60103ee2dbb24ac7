#include "guard/ProtectedSettingGate.h"

#include <string>

#include "guard/Alert.h"
#include "guard/AlertPresenter.h"

namespace orvessa {

ProtectedSettingGate::ProtectedSettingGate(KioskConfig& config, AlertPresenter& alerts)
    : policy_(config), alerts_(alerts) {}

SettingChangeVerdict ProtectedSettingGate::authorize(ProtectedSetting setting) {
  if (!policy_.needsPassword()) return {};
  // Nothing typed can verify against a vanished record: say so instead of asking.
  const SettingChangeVerdict early = policy_.check(setting, std::nullopt);
  if (early.outcome == SettingChangeVerdict::Outcome::passwordRecordLost) return early;

  const AlertResponse response = alerts_.runModal(Alert{
      .style = Alert::Style::warning,
      .message = "需要管理員密碼",
      .informativeText = "變更「" + std::string(protectedSettingName(setting)) +
                         "」會影響教師端的課堂管控。\n請輸入本機管理員密碼。",
      .buttons = {"變更", "取消"},
      .secureField = Alert::SecureTextField{.placeholder = "管理員密碼", .width = 240, .height = 24},
  });
  if (!response.isFirstButton()) {
    return SettingsChangePolicy::refusal(SettingChangeVerdict::Outcome::cancelled, setting);
  }
  return policy_.check(setting, response.fieldText);
}

void ProtectedSettingGate::showRefusal(const SettingChangeVerdict& verdict) {
  if (verdict.allowed() || verdict.outcome == SettingChangeVerdict::Outcome::cancelled) return;
  alerts_.runModal(Alert{.style = Alert::Style::critical,
                         .message = "無法變更設定",
                         .informativeText = verdict.refusal,
                         .buttons = {"好"},
                         .secureField = std::nullopt});
}

}  // namespace orvessa

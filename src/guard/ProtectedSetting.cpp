/*
 * Maps each protected setting to the name shown in its window and in refusal texts.
 */
#include "guard/ProtectedSetting.h"

namespace orvessa {

std::string_view protectedSettingName(ProtectedSetting setting) {
  switch (setting) {
    case ProtectedSetting::classroomPIN:
      return "教室 PIN";
    case ProtectedSetting::tls:
      return "TLS 加密";
    case ProtectedSetting::multicastGroup:
      return "組播群組";
    case ProtectedSetting::relayMode:
      return "中繼節點模式";
    case ProtectedSetting::dualDisplay:
      return "本機顯示與播放 (Dual-Role)";
    case ProtectedSetting::startAtLogin:
      return "登入時自動啟動";
    case ProtectedSetting::updateChannel:
      return "更新頻道";
  }
  // Reached only for a value outside the enum's cases, which then gets a generic name.
  return "設定";
}

}  // namespace orvessa

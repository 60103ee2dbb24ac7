#pragma once

#include <array>
#include <string_view>

namespace orvessa {

// A setting that weakens the teacher's control when the person at the computer changes it; with
// an administrator password stored, each change needs that password.
enum class ProtectedSetting {
  classroomPIN,
  tls,
  multicastGroup,
  relayMode,
  dualDisplay,
  startAtLogin,
  updateChannel,
};

inline constexpr std::array<ProtectedSetting, 7> allProtectedSettings{
    ProtectedSetting::classroomPIN,  ProtectedSetting::tls,
    ProtectedSetting::multicastGroup, ProtectedSetting::relayMode,
    ProtectedSetting::dualDisplay,   ProtectedSetting::startAtLogin,
    ProtectedSetting::updateChannel,
};

// The setting's name as the window and the refusal texts say it.
std::string_view protectedSettingName(ProtectedSetting setting);

}  // namespace orvessa

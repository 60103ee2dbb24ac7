#pragma once

#include <optional>
#include <string_view>

#include "guard/ProtectedSetting.h"

namespace orvessa {

// A setting the person at the computer may ask the node to change: the protected ones, and the
// administrator password itself (which needs the old one whenever one is stored).
enum class NodeSetting {
  classroomPIN,    // value: the PIN; empty clears it and switches encryption off
  tls,             // "true" / "false"
  multicastGroup,  // a multicast IPv4 address, stored as typed; empty restores the default
  relayMode,       // "true" / "false"
  dualDisplay,     // "true" / "false"
  startAtLogin,    // "true" / "false"
  updateChannel,   // "stable" / "preview"
  adminPassword,   // the new password; the request's password is the old one
};

// The name the request carries ("classroomPIN", "tls", ...).
std::string_view nodeSettingName(NodeSetting setting);
std::optional<NodeSetting> nodeSettingNamed(std::string_view name);
// The protected setting it is; none for the administrator password, which has rules of its own.
std::optional<ProtectedSetting> protectedSettingOf(NodeSetting setting);

}  // namespace orvessa

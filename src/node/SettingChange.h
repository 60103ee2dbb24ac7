#pragma once

#include <optional>
#include <string>

#include "node/NodeSetting.h"

namespace orvessa {

// One request to change a setting, as the window makes it: the new value as text (see
// NodeSetting) and the administrator password the person typed, if any was asked for. Never
// logged: it may hold a password or a PIN.
struct SettingChange {
  NodeSetting setting = NodeSetting::relayMode;
  std::string value;
  std::optional<std::string> adminPassword;
};

}  // namespace orvessa

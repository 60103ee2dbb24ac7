#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orvessa {

// Start at login as the settings switch it: whether it is on, turning it on and off (each an
// error's description when it could not be done; where start at login belongs to someone else,
// such as the package of an installed computer, both say so).
struct LoginStartSwitch {
  std::function<bool()> isEnabled;
  std::function<std::optional<std::string>()> enable;
  std::function<std::optional<std::string>()> disable;
};

}  // namespace orvessa

#pragma once

#include <functional>
#include <optional>
#include <string>

namespace orvessa {

// Start at login as the settings switch it: whether it is on, turning it on (an error's
// description when that fails) and off.
struct LoginStartSwitch {
  std::function<bool()> isEnabled;
  std::function<std::optional<std::string>()> enable;
  std::function<void()> disable;
};

}  // namespace orvessa

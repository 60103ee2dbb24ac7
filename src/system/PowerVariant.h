#pragma once

#include <optional>
#include <string>

#include "system/PowerAction.h"

namespace orvessa {

// One way of powering the computer off or restarting it. The power chain tries its variants in
// order until one succeeds.
class PowerVariant {
 public:
  virtual ~PowerVariant() = default;

  // The mechanism's name as the log line shows it in parentheses ("logind", "systemctl").
  virtual std::string source() const = 0;
  // None on success; otherwise the description of what went wrong.
  virtual std::optional<std::string> run(PowerAction action) = 0;
};

}  // namespace orvessa

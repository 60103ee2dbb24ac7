#pragma once

#include <string>

#include "guard/InputInterceptor.h"

namespace orvessa {

// The input interceptor of a Wayland session without the input guard. The compositor lets no
// program take keyboard and pointer from the others (an X grab made through Xwayland would reach
// only the X programs, and a lock that said it blocked would lie), so every install is refused
// with the reason "guard not installed". The lock goes ahead all the same: its windows cover
// every output, and the log line, the alert and the teacher's reply say that input is free.
class WaylandInputInterceptor final : public InputInterceptor {
 public:
  static constexpr const char* unguardedReason = "guard not installed";

  bool install() override { return false; }
  void uninstall() override {}
  bool isActive() const override { return false; }
  std::string installFailureReason() const override { return unguardedReason; }
  bool coversScreensWithoutBlocking() const override { return true; }
};

}  // namespace orvessa

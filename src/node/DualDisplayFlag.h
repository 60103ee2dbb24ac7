#pragma once

#include <mutex>

namespace orvessa {

// The relay's dual-display switch as the upstream's media queue sees it: a copy of the listener's
// `isRelayDualDisplay`, written on the main queue and read, under `lock`, for every frame.
struct DualDisplayFlag {
  explicit DualDisplayFlag(bool initially) : enabled(initially) {}

  bool isEnabled() {
    std::lock_guard guard(lock);
    return enabled;
  }
  void set(bool value) {
    std::lock_guard guard(lock);
    enabled = value;
  }

  std::mutex lock;
  bool enabled;
};

}  // namespace orvessa

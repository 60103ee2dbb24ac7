#pragma once

#include "runtime/Clock.h"

namespace orvessa {

// The real clocks: the system's wall clock and CLOCK_MONOTONIC through std::chrono::steady_clock.
class SystemClock final : public Clock {
 public:
  static SystemClock& shared();

  WallTime wallNow() const override;
  std::chrono::nanoseconds monotonicNow() const override;
};

}  // namespace orvessa

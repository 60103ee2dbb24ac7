#pragma once

#include <mutex>

#include "runtime/Clock.h"

namespace orvessa {

// A clock that moves only when a test moves it. Wall and monotonic time advance together.
class ManualClock final : public Clock {
 public:
  ManualClock();

  WallTime wallNow() const override;
  std::chrono::nanoseconds monotonicNow() const override;

  void advance(std::chrono::nanoseconds step);
  void setWallTime(WallTime time);

 private:
  mutable std::mutex lock_;
  WallTime wall_;
  std::chrono::nanoseconds monotonic_;
};

}  // namespace orvessa

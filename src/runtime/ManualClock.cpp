/*
 * Holds one wall time and one monotonic time behind a single mutex; they change only through
 * advance, which moves both, and setWallTime, which moves wall time alone.
 */
#include "runtime/ManualClock.h"

namespace orvessa {

// 2026-03-02 01:15:04 UTC: a fixed, recognisable starting point for tests.
ManualClock::ManualClock()
    : wall_(std::chrono::seconds(1'772'414'104)), monotonic_(std::chrono::seconds(1000)) {}

Clock::WallTime ManualClock::wallNow() const {
  std::lock_guard guard(lock_);
  return wall_;
}

std::chrono::nanoseconds ManualClock::monotonicNow() const {
  std::lock_guard guard(lock_);
  return monotonic_;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  std::lock_guard guard(lock_);
  // The step is cast to the wall clock's duration, so any part finer than its resolution is
  // dropped on the wall side only.
  wall_ += std::chrono::duration_cast<WallTime::duration>(step);
  monotonic_ += step;
}

void ManualClock::setWallTime(WallTime time) {
  std::lock_guard guard(lock_);
  wall_ = time;
}

}  // namespace orvessa

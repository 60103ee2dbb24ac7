/*
 * Works out each item's due time from one origin and the item's index on a monotonic clock.
 * `delayBefore` reads the clock and returns the wait until that due time, and it moves the origin
 * to now when the sender lags too far.
 */
#include "teacher/Pacer.h"

#include <cmath>

namespace orvessa {

Pacer::Pacer(const Clock& clock, double ratePerSecond, std::chrono::nanoseconds maxLag)
    : clock_(clock), nanosecondsPerItem_(1e9 / ratePerSecond), maxLag_(maxLag) {
  restart();
}

void Pacer::restart() {
  origin_ = clock_.monotonicNow();
  originIndex_ = 0;
}

std::chrono::nanoseconds Pacer::period() const {
  return std::chrono::nanoseconds(std::llround(nanosecondsPerItem_));
}

std::chrono::nanoseconds Pacer::dueTime(std::uint64_t index) const {
  const double steps = static_cast<double>(index) - static_cast<double>(originIndex_);
  return origin_ + std::chrono::nanoseconds(std::llround(steps * nanosecondsPerItem_));
}

std::chrono::nanoseconds Pacer::delayBefore(std::uint64_t index) {
  const auto now = clock_.monotonicNow();
  const auto due = dueTime(index);
  if (due >= now) return due - now;
  // Past the lag limit this item becomes the new item 0, so later items are spaced evenly from now
  // instead of all being sent at once.
  if (now - due > maxLag_) {
    origin_ = now;
    originIndex_ = index;
  }
  return std::chrono::nanoseconds{0};
}

}  // namespace orvessa

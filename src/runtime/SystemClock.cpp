/*
 * Reads the real clocks on every call; shared returns a single function-local static built on
 * first use.
 */
#include "runtime/SystemClock.h"

namespace orvessa {

SystemClock& SystemClock::shared() {
  static SystemClock clock;
  return clock;
}

Clock::WallTime SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

std::chrono::nanoseconds SystemClock::monotonicNow() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace orvessa

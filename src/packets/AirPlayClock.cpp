/*
 * Reads CLOCK_MONOTONIC as a nanosecond count and converts tick counts through a
 * numerator/denominator time base, using a 128-bit product so large counts cannot overflow before
 * the division.
 */
#include "packets/AirPlayClock.h"

#include <time.h>

#include <limits>

namespace orvessa {

std::uint64_t AirPlayClock::nowTicks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole seconds times 10^9 plus the nanosecond remainder.
  return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

AirPlayClock::Timebase AirPlayClock::hostTimebase() {
  // CLOCK_MONOTONIC counts nanoseconds, whatever its resolution.
  static const Timebase timebase{1, 1};
  return timebase;
}

std::uint64_t AirPlayClock::scale(std::uint64_t ticks, Timebase timebase) {
  // A zero denominator yields 0 instead of dividing by zero.
  if (timebase.denominator == 0) return 0;
  const unsigned __int128 product = static_cast<unsigned __int128>(ticks) * timebase.numerator;
  const unsigned __int128 result = product / timebase.denominator;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  // With ticks 2^63 and a 3/1 time base the result is 1.5 × 2^64, which does not fit, so it
  // saturates at the maximum.
  return result > max ? max : static_cast<std::uint64_t>(result);
}

std::uint64_t AirPlayClock::toNanoseconds(std::uint64_t ticks) {
  return scale(ticks, hostTimebase());
}

std::uint64_t AirPlayClock::nowNanoseconds() { return toNanoseconds(nowTicks()); }

}  // namespace orvessa

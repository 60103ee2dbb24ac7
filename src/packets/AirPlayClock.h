#pragma once

#include <cstdint>

namespace orvessa {

// The time base of timestamped audio: the host's monotonic clock in nanoseconds. On Linux the
// clock is CLOCK_MONOTONIC, whose ticks already are nanoseconds (a 1/1 time base); the scaling
// stays general so a host whose ticks are not nanoseconds only changes `hostTimebase`.
class AirPlayClock {
 public:
  struct Timebase {
    std::uint64_t numerator = 1;
    std::uint64_t denominator = 1;
  };

  // The current tick count of the host's monotonic clock.
  static std::uint64_t nowTicks();
  static std::uint64_t nowNanoseconds();
  static std::uint64_t toNanoseconds(std::uint64_t ticks);

  // ticks × numerator ÷ denominator without overflowing the intermediate product; a result that
  // does not fit 64 bits saturates.
  static std::uint64_t scale(std::uint64_t ticks, Timebase timebase);
  // Read once, on first use.
  static Timebase hostTimebase();

  AirPlayClock() = delete;
};

}  // namespace orvessa

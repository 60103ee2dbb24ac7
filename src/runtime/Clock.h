#pragma once

#include <chrono>
#include <cstdint>

namespace orvessa {

// Wall time and the monotonic "host media clock" behind one interface, so rules measured in
// seconds (unlock windows, keyframe pacing, probe reports) can be tested with a manual clock.
class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual WallTime wallNow() const = 0;
  // Time since an arbitrary fixed origin; never goes backwards.
  virtual std::chrono::nanoseconds monotonicNow() const = 0;

  std::uint64_t monotonicNanos() const;
  std::uint64_t monotonicMicros() const;
  // Seconds since 2001-01-01 00:00:00 UTC, the epoch of message timestamps.
  double secondsSinceReferenceDate() const;

  static double secondsSinceReferenceDate(WallTime time);
  static WallTime wallTimeFromReferenceDate(double seconds);
  // 2001-01-01 00:00:00 UTC expressed in seconds since 1970-01-01.
  static constexpr std::int64_t referenceDateUnixSeconds = 978'307'200;
};

}  // namespace orvessa

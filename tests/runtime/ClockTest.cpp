/*
 * Checks the clock types. It covers conversion between wall time and seconds since the reference
 * date, a ManualClock moving its wall and monotonic readings by the same amount, and the shared
 * system monotonic clock never running backwards.
 */
#include <gtest/gtest.h>

#include "runtime/ManualClock.h"
#include "runtime/SystemClock.h"

namespace {

TEST(ClockTest, ReferenceDateIsTheStartOf2001InUTC) {
  // The reference instant is given in Unix seconds. It converts to exactly 0.0, and a quarter
  // second past it converts to exactly 0.25 in a double.
  const auto reference = orvessa::Clock::WallTime(std::chrono::seconds(978'307'200));
  EXPECT_EQ(orvessa::Clock::secondsSinceReferenceDate(reference), 0.0);
  EXPECT_EQ(orvessa::Clock::secondsSinceReferenceDate(reference + std::chrono::milliseconds(250)),
            0.25);
  // The reverse conversion splits 800000000.25 into whole seconds plus 250 ms, with no rounding
  // error.
  EXPECT_EQ(orvessa::Clock::wallTimeFromReferenceDate(800000000.25),
            reference + std::chrono::seconds(800000000) + std::chrono::milliseconds(250));
}

TEST(ClockTest, ManualClockMovesWallAndMonotonicTimeTogether) {
  orvessa::ManualClock clock;
  const auto wall = clock.wallNow();
  const auto micros = clock.monotonicMicros();
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.wallNow() - wall, std::chrono::milliseconds(1500));
  // Monotonic time is counted in unsigned microseconds, so 1500 ms reads as 1'500'000.
  EXPECT_EQ(clock.monotonicMicros() - micros, 1'500'000u);
}

TEST(ClockTest, SystemMonotonicClockNeverGoesBackwards) {
  auto& clock = orvessa::SystemClock::shared();
  auto previous = clock.monotonicNanos();
  // A thousand back-to-back reads may repeat a value, but none may be lower than the one before
  // it.
  for (int i = 0; i < 1000; ++i) {
    const auto now = clock.monotonicNanos();
    ASSERT_GE(now, previous);
    previous = now;
  }
}

}  // namespace

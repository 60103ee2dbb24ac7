#include "teacher/Pacer.h"

#include <gtest/gtest.h>

#include "runtime/ManualClock.h"

namespace {

using namespace std::chrono_literals;
using orvessa::ManualClock;
using orvessa::Pacer;

TEST(PacerTest, ItemsAreDueAtTheRateFromTheStartWithoutDrift) {
  ManualClock clock;
  Pacer pacer(clock, 30);
  EXPECT_EQ(pacer.delayBefore(0), 0ns);
  EXPECT_EQ(pacer.delayBefore(1), 33'333'333ns);
  // A sender that woke a little late is not pushed back: the next item keeps its due time.
  clock.advance(40ms);
  EXPECT_EQ(pacer.delayBefore(1), 0ns);
  EXPECT_EQ(pacer.delayBefore(2), 66'666'667ns - 40ms);
  // Item 30 is due exactly one second after the start, however the waits went.
  EXPECT_EQ(pacer.delayBefore(30), 1s - 40ms);
}

TEST(PacerTest, FallingFarBehindMovesTheScheduleInsteadOfBursting) {
  ManualClock clock;
  Pacer pacer(clock, 100, 500ms);
  EXPECT_EQ(pacer.delayBefore(0), 0ns);
  // Within the allowed lag the sender catches up: items 1 to 40 are all due at once.
  clock.advance(400ms);
  EXPECT_EQ(pacer.delayBefore(1), 0ns);
  EXPECT_EQ(pacer.delayBefore(40), 0ns);
  EXPECT_EQ(pacer.delayBefore(41), 10ms);
  // Two seconds stalled: item 42 goes now and the items after it follow at the rate again.
  clock.advance(2s);
  EXPECT_EQ(pacer.delayBefore(42), 0ns);
  EXPECT_EQ(pacer.delayBefore(43), 10ms);
  EXPECT_EQ(pacer.period(), 10ms);
}

TEST(PacerTest, RestartMakesTheFirstItemDueNow) {
  ManualClock clock;
  Pacer pacer(clock, 10);
  clock.advance(5s);
  pacer.restart();
  EXPECT_EQ(pacer.delayBefore(0), 0ns);
  EXPECT_EQ(pacer.delayBefore(1), 100ms);
}

}  // namespace

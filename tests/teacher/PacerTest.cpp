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

TEST(PacerTest, ClipsArePacedAtTheirOwnRate) {
  // The rates clips declare: PAL, 60 Hz and NTSC's 30000/1001.
  struct Case {
    double rate;
    std::chrono::nanoseconds period;
    std::uint64_t item;
    std::chrono::seconds itemDueAfter;
  };
  const Case cases[] = {
      {25, 40ms, 250, 10s},
      {60, 16'666'667ns, 600, 10s},
      {30000.0 / 1001, 33'366'667ns, 30000, 1001s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    ManualClock clock;
    Pacer pacer(clock, c.rate);
    EXPECT_EQ(pacer.period(), c.period);
    EXPECT_EQ(pacer.delayBefore(0), 0ns);
    EXPECT_EQ(pacer.delayBefore(1), c.period);
    // However long the clip, a frame is due exactly as many periods in as frames came before it.
    EXPECT_LE(std::chrono::abs(pacer.delayBefore(c.item) - c.itemDueAfter), 1ns);
  }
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

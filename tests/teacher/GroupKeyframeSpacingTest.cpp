#include <gtest/gtest.h>

#include "runtime/ManualClock.h"
#include "teacher/GroupKeyframeSpacing.h"

using namespace std::chrono_literals;
using orvessa::GroupKeyframeSpacing;
using orvessa::ManualClock;

TEST(GroupKeyframeSpacing, ARepeatWaitsUntilTheGroupWentASpacingWithoutAKeyframe) {
  ManualClock clock;
  GroupKeyframeSpacing spacing(clock, 1s);
  EXPECT_TRUE(spacing.mayRepeat()) << "nothing was sent yet";

  spacing.keyframeSent();  // a regular keyframe
  clock.advance(999ms);
  EXPECT_FALSE(spacing.mayRepeat());
  clock.advance(1ms);
  EXPECT_TRUE(spacing.mayRepeat());

  spacing.keyframeSent();  // the repeat itself counts: a room asking at once gets one
  clock.advance(500ms);
  EXPECT_FALSE(spacing.mayRepeat());
  spacing.keyframeSent();  // a regular keyframe restarts the spacing
  clock.advance(900ms);
  EXPECT_FALSE(spacing.mayRepeat());
  clock.advance(100ms);
  EXPECT_TRUE(spacing.mayRepeat());
}

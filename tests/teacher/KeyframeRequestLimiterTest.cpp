#include "teacher/KeyframeRequestLimiter.h"

#include <gtest/gtest.h>

#include "runtime/ManualClock.h"

namespace {

using namespace std::chrono_literals;
using orvessa::KeyframeRequestLimiter;
using orvessa::ManualClock;

// A stream at 40 fps: one frame every 25 ms, so 250 ms is exactly ten frames.
constexpr auto framePeriod = 25ms;

struct KeyframeRequestLimiterTest : ::testing::Test {
  ManualClock clock;
  KeyframeRequestLimiter limiter{clock};

  // Encodes one frame the way the tool does: a keyframe when the limiter says so, or when the
  // encoder's own schedule makes one (`scheduled`). Returns whether it was a keyframe.
  bool encodeFrame(bool scheduled = false) {
    const bool key = limiter.keyframeDue() || scheduled;
    limiter.frameEncoded(key);
    clock.advance(framePeriod);
    return key;
  }
  // Frames until the next keyframe, at most `limit`; -1 when none came.
  int framesUntilKeyframe(int limit = 100) {
    for (int i = 0; i < limit; ++i) {
      if (encodeFrame()) return i;
    }
    return -1;
  }
};

TEST_F(KeyframeRequestLimiterTest, ARequestMakesTheNextFrameAKeyframeAndNothingElseDoes) {
  EXPECT_EQ(framesUntilKeyframe(), -1);
  limiter.requested();
  EXPECT_EQ(framesUntilKeyframe(), 0);
  EXPECT_EQ(framesUntilKeyframe(), -1);
}

TEST_F(KeyframeRequestLimiterTest, RequestsSoonAfterAKeyframeWaitForTheSpacingAndShareOneKeyframe) {
  limiter.requested();
  ASSERT_EQ(framesUntilKeyframe(), 0);
  // A whole room asks during the next frames: one keyframe, as soon as 250 ms have passed.
  for (int student = 0; student < 40; ++student) limiter.requested();
  EXPECT_EQ(framesUntilKeyframe(), 9);  // the 10th frame starts 250 ms after the keyframe
  EXPECT_FALSE(limiter.hasPendingRequest());
  EXPECT_EQ(framesUntilKeyframe(), -1);
  const auto counts = limiter.takeCounts();
  EXPECT_EQ(counts.requests, 41u);
  EXPECT_EQ(counts.keyframesForRequests, 2u);
}

TEST_F(KeyframeRequestLimiterTest, AScheduledKeyframeAnswersWaitingRequestsAndCountsTowardTheLimit) {
  struct Case {
    const char* name;
    bool requestBeforeScheduledKeyframe;
    int framesUntilForced;  // after the scheduled keyframe, for a request made then
  };
  const Case cases[] = {
      // The scheduled keyframe serves the request: nothing more is forced for it.
      {"request answered by the scheduled keyframe", true, -1},
      // A request right after it still waits the spacing from the scheduled keyframe.
      {"request after the scheduled keyframe", false, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock caseClock;
    KeyframeRequestLimiter caseLimiter(caseClock);
    // The stream's first keyframe, 100 ms ago: a request now is not yet due.
    caseLimiter.frameEncoded(true);
    caseClock.advance(100ms);
    if (c.requestBeforeScheduledKeyframe) caseLimiter.requested();
    // The encoder's interval brings a keyframe now, whatever the limiter says.
    EXPECT_FALSE(caseLimiter.keyframeDue());
    caseLimiter.frameEncoded(true);
    caseClock.advance(framePeriod);
    if (!c.requestBeforeScheduledKeyframe) caseLimiter.requested();
    int forcedAt = -1;
    for (int i = 0; i < 40 && forcedAt < 0; ++i) {
      const bool key = caseLimiter.keyframeDue();
      caseLimiter.frameEncoded(key);
      caseClock.advance(framePeriod);
      if (key) forcedAt = i;
    }
    EXPECT_EQ(forcedAt, c.framesUntilForced);
    EXPECT_EQ(caseLimiter.takeCounts().keyframesForRequests, c.framesUntilForced < 0 ? 0u : 1u);
  }
}

TEST_F(KeyframeRequestLimiterTest, ASteadyStormOfRequestsGetsAtMostFourKeyframesASecond) {
  int keyframes = 0;
  for (int frame = 0; frame < 400; ++frame) {  // 10 s
    limiter.requested(3);
    if (encodeFrame()) ++keyframes;
  }
  EXPECT_EQ(keyframes, 40);
  const auto counts = limiter.takeCounts();
  EXPECT_EQ(counts.requests, 1200u);
  EXPECT_EQ(counts.keyframesForRequests, 40u);
  EXPECT_EQ(limiter.takeCounts().requests, 0u);
}

}  // namespace

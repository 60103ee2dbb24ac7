/*
 * A request stays pending until some keyframe is encoded, and `keyframeDue` forces one only once
 * the spacing since the last keyframe has passed.
 */
#include "teacher/KeyframeRequestLimiter.h"

#include <utility>

namespace orvessa {

KeyframeRequestLimiter::KeyframeRequestLimiter(const Clock& clock, std::chrono::nanoseconds spacing)
    : clock_(clock), spacing_(spacing) {}

void KeyframeRequestLimiter::requested(std::uint64_t count) {
  if (count == 0) return;
  counts_.requests += count;
  pending_ = true;
}

bool KeyframeRequestLimiter::keyframeDue() const {
  // With 250 ms spacing and a keyframe at 1000 ms, a request at 1100 ms is forced on the first
  // frame from 1250 ms.
  forcing_ = pending_ && (!lastKeyframe_ || clock_.monotonicNow() - *lastKeyframe_ >= spacing_);
  return forcing_;
}

void KeyframeRequestLimiter::frameEncoded(bool isKeyframe) {
  const bool forced = std::exchange(forcing_, false);
  if (!isKeyframe) return;
  lastKeyframe_ = clock_.monotonicNow();
  if (pending_ && forced) ++counts_.keyframesForRequests;
  pending_ = false;
}

KeyframeRequestLimiter::Counts KeyframeRequestLimiter::takeCounts() {
  return std::exchange(counts_, Counts{});
}

}  // namespace orvessa

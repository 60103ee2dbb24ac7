#pragma once

#include <chrono>
#include <optional>

#include "runtime/Clock.h"

namespace orvessa {

// When a multicast group may be sent the last keyframe again on a student's request. Every
// student asks on its own, so with a room of them the requests would come many times a second,
// each one costing the whole group a keyframe it mostly does not need: what the teacher sends
// would grow with the room. A keyframe that reached the group a short while ago, a regular one
// or a repeat, answers every request until the spacing has passed.
class GroupKeyframeSpacing {
 public:
  static constexpr std::chrono::milliseconds defaultSpacing{1000};

  // `clock` must outlive this.
  explicit GroupKeyframeSpacing(const Clock& clock, std::chrono::nanoseconds spacing = defaultSpacing)
      : clock_(clock), spacing_(spacing) {}

  // A keyframe went to the group now.
  void keyframeSent() { lastSent_ = clock_.monotonicNow(); }
  // Whether a requested repeat should go out now.
  bool mayRepeat() const { return !lastSent_ || clock_.monotonicNow() - *lastSent_ >= spacing_; }

 private:
  const Clock& clock_;
  const std::chrono::nanoseconds spacing_;
  std::optional<std::chrono::nanoseconds> lastSent_;
};

}  // namespace orvessa

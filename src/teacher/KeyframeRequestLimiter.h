#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "runtime/Clock.h"

namespace orvessa {

// Decides when a live stream's encoder makes a keyframe because someone asked for one. A
// student or a relay asks when it cannot decode; with a room of them, one loss on the group
// brings many requests within a few milliseconds, and a keyframe costs the whole stream several
// inter frames' worth of bandwidth. So one keyframe answers every request that came before it,
// and keyframes follow each other at most every `minimumSpacing`. A keyframe the encoder made on
// its own schedule (its interval, a scene change) counts as well: it serves the same purpose.
// A request that arrives too soon is not forgotten; it is answered at the first frame the spacing
// allows.
//
// One per stream, used on the thread that encodes; `clock` must outlive it.
class KeyframeRequestLimiter {
 public:
  static constexpr std::chrono::milliseconds minimumSpacing{250};

  // What was asked and done since the last `takeCounts`.
  struct Counts {
    std::uint64_t requests = 0;
    std::uint64_t keyframesForRequests = 0;
  };

  explicit KeyframeRequestLimiter(const Clock& clock,
                                  std::chrono::nanoseconds spacing = minimumSpacing);

  // `count` requests arrived (from any link of the stream).
  void requested(std::uint64_t count = 1);
  // Whether the frame about to be encoded must be a keyframe.
  bool keyframeDue() const;
  // The frame just encoded went out; `isKeyframe` whether it is one. A keyframe answers every
  // request before it.
  void frameEncoded(bool isKeyframe);

  bool hasPendingRequest() const { return pending_; }
  Counts takeCounts();

 private:
  const Clock& clock_;
  const std::chrono::nanoseconds spacing_;
  std::optional<std::chrono::nanoseconds> lastKeyframe_;
  bool pending_ = false;
  // Whether the frame being encoded was forced for a request: counted once it is encoded.
  mutable bool forcing_ = false;
  Counts counts_;
};

}  // namespace orvessa

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "presentation/VideoImage.h"

namespace orvessa {

// A decoded picture held back to line it up with the audio clock.
struct TimedVideoFrame {
  VideoImageRef image;
  std::uint64_t timestampUs = 0;
  std::uint64_t kioskGen = 0;     // the presentation generation to deliver with
  std::uint64_t pipelineGen = 0;  // the pipeline generation it was decoded under
  std::chrono::nanoseconds arrivedAt{0};     // its frame's arrival, monotonic
  std::optional<std::uint64_t> sentAtUs;     // the teacher's send time in its frame, Unix µs
  // Whether it equals the teacher's own picture of its frame; none when the frame carried no
  // checksum (or the picture could not be judged).
  std::optional<bool> matchesSender;
};

}  // namespace orvessa

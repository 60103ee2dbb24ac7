#pragma once

#include <cstdint>

#include "presentation/VideoImage.h"

namespace orvessa {

// A decoded picture held back to line it up with the audio clock.
struct TimedVideoFrame {
  VideoImageRef image;
  std::uint64_t timestampUs = 0;
  std::uint64_t kioskGen = 0;     // the presentation generation to deliver with
  std::uint64_t pipelineGen = 0;  // the pipeline generation it was decoded under
};

}  // namespace orvessa

#pragma once

#include <optional>
#include <string>

#include "teacher/H264AccessUnit.h"
#include "teacher/YuvPicture.h"

namespace orvessa {

// Turns pictures into H.264 for a live stream. Every picture put in comes out at once as one
// access unit (no B-frames, no look-ahead), so what a student sees is never more than the
// encoding time behind what the teacher has. One thread at a time.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;

  // The access unit of `picture` (a keyframe carries its SPS and PPS before the picture); a
  // keyframe whenever `forceKeyframe`. None when the encoder failed on this picture (logged).
  virtual std::optional<H264AccessUnit> encode(const YuvPicture& picture, bool forceKeyframe) = 0;
  // What it encodes with, for the user: "libx264 1920x1080 ...".
  virtual std::string description() const = 0;
};

}  // namespace orvessa

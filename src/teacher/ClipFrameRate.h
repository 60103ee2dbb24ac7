#pragma once

#include <optional>

#include "teacher/AnnexBReader.h"

namespace orvessa {

// The frame rate an H.264 clip declares: the timing information (VUI) of its sequence parameter
// set. libavcodec's decoder reads it from the clip's first keyframe; the decoder, not the
// parser, knows that a tick of the H.264 clock is half a frame, and tells a clip that declares
// no rate (a zero rate) from one that does. A raw H.264 demuxer would not: it reports 25 fps for
// a clip without timing, the same as for a clip that declares 25.
class ClipFrameRate {
 public:
  // Frames per second as the clip declares them, none when it declares none. Reads `clip` up to
  // its first keyframe and leaves it rewound.
  static std::optional<double> declaredBy(AnnexBReader& clip);

  ClipFrameRate() = delete;
};

}  // namespace orvessa

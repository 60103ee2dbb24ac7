#pragma once

#include <chrono>
#include <cstdint>

namespace orvessa {

// Counts and times of the video pipeline, per stage, since it was made.
struct VideoPipelineStatistics {
  std::uint64_t framesIngested = 0;
  // Inter frames dropped because the decoder held no reference picture.
  std::uint64_t framesDroppedWithoutReference = 0;
  // Frames dropped because the decoder was behind: refused while the decode queue was full or
  // while waiting for the keyframe after such a refusal, and queued frames a keyframe superseded.
  std::uint64_t framesDroppedBehindDecoder = 0;
  // Multicast video datagrams dropped because their sender was not accepted.
  std::uint64_t multicastDatagramsFromStrangers = 0;
  std::uint64_t decodeErrors = 0;
  std::uint64_t keyframeRequests = 0;
  std::uint64_t picturesDecoded = 0;  // pictures out of the H.264 decoder or the JPEG decoder
  std::uint64_t picturesDelivered = 0;
  // CPU time of the decode queue's thread in the decoder (conversion excluded) and in converting
  // pictures for the layers.
  std::chrono::nanoseconds decodeTime{0};
  std::chrono::nanoseconds conversionTime{0};
};

}  // namespace orvessa

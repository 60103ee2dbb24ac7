#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvessa {

// Counts and times of the video pipeline, per stage, since it was made; the times of the first
// picture and of stalls belong to the stream running now (or the last one). Written to the
// diagnostic log once a second while a stream runs (`logLine`), for a technician at the student
// and for tools that read the log.
struct VideoPipelineStatistics {
  // Frames received from a link, a relay or the multicast group.
  std::uint64_t framesIngested = 0;
  // Inter frames dropped because the decoder held no reference picture.
  std::uint64_t framesDroppedWithoutReference = 0;
  // Frames dropped because a reference frame was lost on the way (a gap in the stream's frame
  // numbers, or a multicast message that never came whole): from the first frame after the loss
  // to the next keyframe, which is asked for at once. Shown in place of damaged pictures.
  std::uint64_t framesDroppedLostReference = 0;
  // Frames dropped because the decoder was behind: refused while the decode queue was full or
  // while waiting for the keyframe after such a refusal, and queued frames a keyframe superseded.
  std::uint64_t framesDroppedBehindDecoder = 0;
  // Frames of a stream whose pictures are larger than the picture-size limit, never decoded.
  std::uint64_t framesRefusedOversize = 0;
  // Multicast video datagrams dropped because their sender was not accepted.
  std::uint64_t multicastDatagramsFromStrangers = 0;
  std::uint64_t decodeErrors = 0;
  std::uint64_t keyframeRequests = 0;
  std::uint64_t picturesDecoded = 0;  // pictures out of the H.264 decoder or the JPEG decoder
  std::uint64_t picturesDelivered = 0;  // pictures handed to the screen
  // Pictures handed to the screen whose frame carried the checksum of the teacher's own picture
  // of it: equal to it, and not (damaged: decoded over a reference that was lost or broken).
  // Neither counts without such checksums (a teacher that does not check its pictures).
  std::uint64_t picturesMatched = 0;
  std::uint64_t picturesDamaged = 0;
  // CPU time of the decode queue's thread in the decoder (conversion excluded) and in converting
  // pictures for the layers.
  std::chrono::nanoseconds decodeTime{0};
  std::chrono::nanoseconds conversionTime{0};

  // From the start of the current stream to its first picture shown; none before that picture.
  std::optional<std::chrono::milliseconds> timeToFirstPicture;
  // A stall: more than `stallThreshold` between two pictures of one stream, long enough for a
  // person to see the picture freeze.
  static constexpr std::chrono::milliseconds stallThreshold{200};
  std::uint64_t stalls = 0;
  std::chrono::milliseconds longestStall{0};
  std::chrono::milliseconds lastStall{0};
  // How long before this record was taken the last stall ended (its first picture after the
  // gap); none without a stall.
  std::optional<std::chrono::milliseconds> sinceLastStallEnded;

  // Latency of the pictures shown lately (the last LatencyWindow's worth), p50 and p99: from a
  // frame's arrival at this student to its picture being handed to the screen, and from the
  // teacher's send time (carried in the frame) to the same moment. The second only when the
  // frames carry a send time that reads plausibly on this machine's clock, which takes one clock
  // for both ends (a simulation or a benchmark on one machine); none without samples.
  std::optional<std::chrono::microseconds> arrivalToShownP50;
  std::optional<std::chrono::microseconds> arrivalToShownP99;
  std::optional<std::chrono::microseconds> sendToShownP50;
  std::optional<std::chrono::microseconds> sendToShownP99;

  // "影像統計 received=... shown=... firstPictureMs=... damagedPictures=..." with every field as
  // key=value, in a fixed order; a time not known yet is "-". The latency fields (in ms, one decimal) are written only when
  // there are samples.
  std::string logLine() const;
};

}  // namespace orvessa

#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "packets/Bytes.h"
#include "playback/DecodedPicture.h"
#include "playback/VideoDecoding.h"
#include "presentation/VideoImage.h"

namespace orvessa {

// Turns the teacher's H.264 frames (AVCC: NAL units behind 4-byte big-endian lengths; SPS and PPS
// as raw NAL units) into decoded pictures. It keeps one decoder built from the active SPS and
// PPS, rebuilds it when a keyframe brings other ones, decodes each frame synchronously and
// reports every failure through `onDecodeError` instead of repairing the stream: its owner then
// waits for the next keyframe.
//
// Not thread-safe: `start`, `stop` and `decode` run on the video pipeline's decode queue, and the
// callbacks run inside `decode`, on that queue.
class H264Decoder {
 public:
  using FrameHandler = std::function<void(const DecodedPicture& picture)>;

  virtual ~H264Decoder() = default;

  // Called on every decode failure; installed once by the owner, kept across start and stop.
  std::function<void()> onDecodeError;

  // `stop()`, then delivers every decoded picture to `handler`.
  virtual void start(FrameHandler handler) = 0;
  // Releases the decoder and forgets the active parameter sets; `decode` ignores input until the
  // next `start`.
  virtual void stop() = 0;
  // One frame. Before `start`, or with empty data, does nothing and reports nothing.
  virtual void decode(ByteView data, bool isKeyframe, std::optional<ByteView> sps,
                      std::optional<ByteView> pps) = 0;

  // Pictures larger than this many (coded) pixels are refused by the decoder itself, whatever
  // parameter set brings them: the owner checks each keyframe's declared size first, and this
  // is the floor under that check. Takes effect from the next session.
  virtual void limitPictureSize(std::uint64_t maxCodedPixels) {}

  // How the open session decodes; none without one (before the first keyframe, after `stop`).
  virtual VideoDecoding decoding() const { return VideoDecoding::none; }

  // The picture for the display layers (packed BGRA), converted once; null when it cannot be.
  static VideoImageRef makeVideoImage(const DecodedPicture& picture);
};

}  // namespace orvessa

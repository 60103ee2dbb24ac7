#pragma once

#include <cstdint>
#include <optional>

#include "packets/Bytes.h"

namespace orvessa {

// Tells when an H.264 stream lost a reference frame on the way. A frame small enough for one
// multicast datagram travels without a message number or parity, so its loss shows nowhere but
// in the stream itself; the decoder conceals the gap without a word and every later picture
// until the next keyframe is damaged. Each reference frame carries `frame_num`, one more than
// the reference frame before it (modulo the range the sequence parameter set gives), so a jump
// is a lost reference. A stream whose SPS allows gaps in `frame_num` is not judged.
class FrameNumberContinuity {
 public:
  // Reads what it needs from a sequence parameter set (the NAL unit, header byte included); an
  // SPS it cannot read changes nothing.
  void rememberSPS(ByteView sps);
  // Something else tells that a frame was lost just before the next one (a multicast message
  // that never came whole): the next frame that is not a keyframe is refused, as for a gap.
  void noteLostFrame();
  // One frame's NAL units, each after its 4-byte big-endian length. False when the frame follows
  // a lost reference; it then waits for the next keyframe before it judges again. A frame it
  // cannot read is let through.
  bool continues(ByteView avccPayload);

 private:
  std::optional<std::uint32_t> log2MaxFrameNum_;
  bool gapsAllowed_ = false;
  bool separateColourPlanes_ = false;
  std::optional<std::uint32_t> previousReferenceFrameNum_;
  bool frameLost_ = false;
};

}  // namespace orvessa

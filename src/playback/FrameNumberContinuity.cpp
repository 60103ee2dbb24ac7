/*
 * Walks one frame's length-prefixed NAL units, keeping the frame_num width and flags from each SPS
 * it meets and the frame_num of the last reference frame. The frame's first slice is compared
 * against that number. A detected jump and `noteLostFrame` both clear it, so only the next IDR
 * slice sets it again, and frames pass unjudged until then.
 */
#include "playback/FrameNumberContinuity.h"

#include "packets/ByteReader.h"
#include "playback/H264BitReader.h"
#include "playback/H264SequenceParameterSet.h"

namespace orvessa {
namespace {

constexpr std::uint8_t nalTypeSlice = 1;
constexpr std::uint8_t nalTypeIDRSlice = 5;
constexpr std::uint8_t nalTypeSPS = 7;

}  // namespace

void FrameNumberContinuity::rememberSPS(ByteView sps) {
  const auto parsed = H264SequenceParameterSet::parse(sps);
  if (!parsed) return;
  // A number from the old range cannot be compared with one in the new range, so the chain
  // restarts.
  if (log2MaxFrameNum_ != parsed->log2MaxFrameNum) previousReferenceFrameNum_.reset();
  log2MaxFrameNum_ = parsed->log2MaxFrameNum;
  gapsAllowed_ = parsed->gapsInFrameNumAllowed;
  separateColourPlanes_ = parsed->separateColourPlanes;
}

void FrameNumberContinuity::noteLostFrame() {
  frameLost_ = true;
  previousReferenceFrameNum_.reset();
}

bool FrameNumberContinuity::continues(ByteView avccPayload) {
  std::size_t offset = 0;
  while (offset + 4 < avccPayload.size()) {
    const std::size_t length = ByteReader::loadU32BE(avccPayload.data() + offset);
    offset += 4;
    // A zero or overrunning length means the framing cannot be read, so the frame is let through
    // rather than judged.
    if (length == 0 || length > avccPayload.size() - offset) return true;
    const auto unit = avccPayload.subspan(offset, length);
    offset += length;
    const std::uint8_t type = unit[0] & 0x1f;
    if (type == nalTypeSPS) {
      rememberSPS(unit);
      continue;
    }
    if (type != nalTypeSlice && type != nalTypeIDRSlice) continue;
    // The first slice decides for the frame.
    if (type != nalTypeIDRSlice && frameLost_) {
      frameLost_ = false;
      return false;
    }
    frameLost_ = false;
    if (!log2MaxFrameNum_ || gapsAllowed_) return true;
    H264BitReader reader(unit.subspan(1));
    reader.unsignedGolomb();  // first_mb_in_slice
    reader.unsignedGolomb();  // slice_type
    reader.unsignedGolomb();  // pic_parameter_set_id
    if (separateColourPlanes_) reader.bits(2);
    const auto frameNum = reader.bits(static_cast<int>(*log2MaxFrameNum_));
    if (reader.failed()) return true;
    // nal_ref_idc, the two header bits above the type, is nonzero for reference pictures, and only
    // those advance the chain.
    const bool isReference = (unit[0] & 0x60) != 0;
    if (type == nalTypeIDRSlice) {
      previousReferenceFrameNum_ = frameNum;
      return true;
    }
    if (!previousReferenceFrameNum_) return true;  // waiting for a keyframe to judge from
    // Example: log2MaxFrameNum 4 gives 16, so after reference 15 frames numbered 15 or 0 pass,
    // while 14 or 2 count as a gap.
    const auto range = 1u << *log2MaxFrameNum_;
    const auto previous = *previousReferenceFrameNum_;
    // The second field of a frame repeats its number; anything else moves on by one.
    if (frameNum != previous && frameNum != (previous + 1) % range) {
      previousReferenceFrameNum_.reset();
      return false;
    }
    if (isReference) previousReferenceFrameNum_ = frameNum;
    return true;
  }
  return true;
}

}  // namespace orvessa

#include "playback/FrameNumberContinuity.h"

#include <array>

namespace orvessa {
namespace {

// Bits of a NAL unit's payload with the emulation-prevention bytes taken out. Reading past the
// end sets `failed` and yields zeros, so a truncated unit reads as unreadable, never out of bounds.
class BitReader {
 public:
  explicit BitReader(ByteView nalPayload) {
    int zeros = 0;
    for (const auto byte : nalPayload) {
      if (zeros >= 2 && byte == 0x03) {
        zeros = 0;
        continue;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      bytes_.push_back(byte);
    }
  }
  bool failed() const { return failed_; }

  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }
  std::uint32_t unsignedGolomb() {
    int leadingZeros = 0;
    while (bit() == 0) {
      if (failed_ || ++leadingZeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    return ((1u << leadingZeros) - 1) + bits(leadingZeros);
  }
  std::int32_t signedGolomb() {
    const auto code = unsignedGolomb();
    return code % 2 ? static_cast<std::int32_t>((code + 1) / 2) : -static_cast<std::int32_t>(code / 2);
  }

 private:
  std::uint32_t bit() {
    if (position_ >= bytes_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const auto value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u;
    ++position_;
    return value;
  }

  Bytes bytes_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

bool hasChromaFormatFields(std::uint32_t profile) {
  constexpr std::array<std::uint32_t, 13> profiles{100, 110, 122, 244, 44, 83, 86,
                                                   118, 128, 138, 139, 134, 135};
  for (const auto p : profiles) {
    if (p == profile) return true;
  }
  return false;
}

void skipScalingList(BitReader& reader, int size) {
  std::int32_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) next = (last + reader.signedGolomb() + 256) % 256;
    if (next != 0) last = next;
  }
}

constexpr std::uint8_t nalTypeSlice = 1;
constexpr std::uint8_t nalTypeIDRSlice = 5;

}  // namespace

void FrameNumberContinuity::rememberSPS(ByteView sps) {
  if (sps.size() < 2 || (sps[0] & 0x1f) != 7) return;
  BitReader reader(sps.subspan(1));
  const auto profile = reader.bits(8);
  reader.bits(16);  // constraint flags, level
  reader.unsignedGolomb();  // seq_parameter_set_id
  bool separateColourPlanes = false;
  if (hasChromaFormatFields(profile)) {
    const auto chromaFormat = reader.unsignedGolomb();
    if (chromaFormat == 3) separateColourPlanes = reader.bits(1) == 1;
    reader.unsignedGolomb();  // bit depths
    reader.unsignedGolomb();
    reader.bits(1);
    if (reader.bits(1) == 1) {
      const int lists = chromaFormat != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        if (reader.bits(1) == 1) skipScalingList(reader, i < 6 ? 16 : 64);
      }
    }
  }
  const auto log2MaxFrameNum = reader.unsignedGolomb() + 4;
  const auto pictureOrderCountType = reader.unsignedGolomb();
  if (pictureOrderCountType == 0) {
    reader.unsignedGolomb();
  } else if (pictureOrderCountType == 1) {
    reader.bits(1);
    reader.signedGolomb();
    reader.signedGolomb();
    const auto cycle = reader.unsignedGolomb();
    for (std::uint32_t i = 0; i < cycle && !reader.failed(); ++i) reader.signedGolomb();
  }
  reader.unsignedGolomb();  // max_num_ref_frames
  const bool gapsAllowed = reader.bits(1) == 1;
  if (reader.failed() || log2MaxFrameNum > 16) return;
  if (log2MaxFrameNum_ != log2MaxFrameNum) previousReferenceFrameNum_.reset();
  log2MaxFrameNum_ = log2MaxFrameNum;
  gapsAllowed_ = gapsAllowed;
  separateColourPlanes_ = separateColourPlanes;
}

bool FrameNumberContinuity::continues(ByteView avccPayload) {
  std::size_t offset = 0;
  while (offset + 4 < avccPayload.size()) {
    const std::size_t length = (std::size_t{avccPayload[offset]} << 24) |
                               (std::size_t{avccPayload[offset + 1]} << 16) |
                               (std::size_t{avccPayload[offset + 2]} << 8) | avccPayload[offset + 3];
    offset += 4;
    if (length == 0 || length > avccPayload.size() - offset) return true;
    const auto unit = avccPayload.subspan(offset, length);
    offset += length;
    const std::uint8_t type = unit[0] & 0x1f;
    if (type == 7) {
      rememberSPS(unit);
      continue;
    }
    if (type != nalTypeSlice && type != nalTypeIDRSlice) continue;
    if (!log2MaxFrameNum_ || gapsAllowed_) return true;
    BitReader reader(unit.subspan(1));
    reader.unsignedGolomb();  // first_mb_in_slice
    reader.unsignedGolomb();  // slice_type
    reader.unsignedGolomb();  // pic_parameter_set_id
    if (separateColourPlanes_) reader.bits(2);
    const auto frameNum = reader.bits(static_cast<int>(*log2MaxFrameNum_));
    if (reader.failed()) return true;
    const bool isReference = (unit[0] & 0x60) != 0;
    if (type == nalTypeIDRSlice) {
      previousReferenceFrameNum_ = frameNum;
      return true;
    }
    if (!previousReferenceFrameNum_) return true;  // waiting for a keyframe to judge from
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

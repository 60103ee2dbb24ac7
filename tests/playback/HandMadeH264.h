#pragma once

// H.264 units written bit by bit, for streams no encoder would make: a keyframe that declares a
// picture of any size at the cost of a few bytes, as a stranger would send one. Header-only so
// the playback benchmark can use it as well as the tests.

#include <cstdint>
#include <random>

#include "packets/Bytes.h"
#include "packets/H264FrameRecord.h"

namespace orvessa::test {

class H264BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1u);
  }
  void flag(bool value) { bit(value ? 1 : 0); }
  void unsignedGolomb(std::uint32_t value) {
    const std::uint64_t code = std::uint64_t{value} + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    bits(0, length);
    for (int i = length; i >= 0; --i) bit(static_cast<std::uint32_t>((code >> i) & 1u));
  }
  void signedGolomb(std::int32_t value) {
    unsignedGolomb(value > 0 ? static_cast<std::uint32_t>(2 * value - 1)
                             : static_cast<std::uint32_t>(-2 * std::int64_t{value}));
  }
  // The stop bit and zero alignment, then the NAL unit with its header byte and emulation
  // prevention (00 00 0x becomes 00 00 03 0x).
  Bytes nalUnit(std::uint8_t header) {
    bit(1);
    while (bitCount_ % 8 != 0) bit(0);
    Bytes out{header};
    int zeros = 0;
    for (const auto byte : payload_) {
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  void bit(std::uint32_t value) {
    if (bitCount_ % 8 == 0) payload_.push_back(0);
    if (value) payload_.back() |= static_cast<std::uint8_t>(0x80 >> (bitCount_ % 8));
    ++bitCount_;
  }
  Bytes payload_;
  std::size_t bitCount_ = 0;
};

struct HandMadeSPSFields {
  std::uint32_t widthInMacroblocks = 4;
  std::uint32_t heightInMapUnits = 3;
  std::uint32_t profile = 66;  // baseline; 100 (high) writes chroma format and scaling lists
  bool frameMacroblocksOnly = true;
  std::uint32_t cropRight = 0, cropBottom = 0;
  bool scalingMatrix = false;  // high profile: one 4×4 and one 8×8 list sent
  std::uint32_t log2MaxFrameNumMinus4 = 0;
  bool gapsAllowed = false;
};

inline Bytes handMadeSPS(const HandMadeSPSFields& f) {
  H264BitWriter w;
  w.bits(f.profile, 8);
  w.bits(0, 8);   // constraint flags
  w.bits(51, 8);  // level 5.1
  w.unsignedGolomb(0);  // seq_parameter_set_id
  if (f.profile == 100) {
    w.unsignedGolomb(1);  // 4:2:0
    w.unsignedGolomb(0);
    w.unsignedGolomb(0);
    w.flag(false);
    w.flag(f.scalingMatrix);
    if (f.scalingMatrix) {
      for (int i = 0; i < 8; ++i) {
        const bool sent = i == 0 || i == 6;
        w.flag(sent);
        if (!sent) continue;
        for (int j = 0; j < (i < 6 ? 16 : 64); ++j) w.signedGolomb(j % 3 - 1);
      }
    }
  }
  w.unsignedGolomb(f.log2MaxFrameNumMinus4);
  w.unsignedGolomb(2);  // picture order count type 2: nothing more to say
  w.unsignedGolomb(1);  // one reference frame
  w.flag(f.gapsAllowed);
  w.unsignedGolomb(f.widthInMacroblocks - 1);
  w.unsignedGolomb(f.heightInMapUnits - 1);
  w.flag(f.frameMacroblocksOnly);
  if (!f.frameMacroblocksOnly) w.flag(false);
  w.flag(true);  // direct 8×8 inference
  const bool cropping = f.cropRight != 0 || f.cropBottom != 0;
  w.flag(cropping);
  if (cropping) {
    w.unsignedGolomb(0);
    w.unsignedGolomb(f.cropRight);
    w.unsignedGolomb(0);
    w.unsignedGolomb(f.cropBottom);
  }
  w.flag(false);  // no VUI
  return w.nalUnit(0x67);
}

inline Bytes handMadePPS() {
  H264BitWriter w;
  w.unsignedGolomb(0);  // pic_parameter_set_id
  w.unsignedGolomb(0);  // seq_parameter_set_id
  w.flag(false);        // CAVLC
  w.flag(false);
  w.unsignedGolomb(0);  // one slice group
  w.unsignedGolomb(0);
  w.unsignedGolomb(0);
  w.flag(false);
  w.bits(0, 2);
  w.signedGolomb(0);
  w.signedGolomb(0);
  w.signedGolomb(0);
  w.flag(false);
  w.flag(false);
  w.flag(false);
  return w.nalUnit(0x68);
}

// An IDR slice whose header a decoder accepts, followed by `dataBytes` of noise as its
// macroblocks: the decoder sizes its pictures from the SPS before it finds the noise.
inline Bytes handMadeIDRSlice(std::size_t dataBytes) {
  H264BitWriter w;
  w.unsignedGolomb(0);  // first_mb_in_slice
  w.unsignedGolomb(7);  // I slice, all of the picture
  w.unsignedGolomb(0);  // pic_parameter_set_id
  w.bits(0, 4);         // frame_num
  w.unsignedGolomb(0);  // idr_pic_id
  w.flag(false);        // no_output_of_prior_pics
  w.flag(false);        // long_term_reference
  w.signedGolomb(0);    // slice_qp_delta
  std::mt19937 noise(7);
  for (std::size_t i = 0; i < dataBytes * 8; ++i) w.flag(noise() & 1u);
  return w.nalUnit(0x65);
}

// The "FZHV" keyframe record of a picture `width` × `height` (multiples of 16), about
// `dataBytes` long, its SPS and PPS in the header as the teacher writes them.
inline Bytes handMadeKeyframeRecord(std::uint32_t width, std::uint32_t height,
                                    std::size_t dataBytes) {
  const Bytes sps = handMadeSPS({.widthInMacroblocks = width / 16, .heightInMapUnits = height / 16});
  const Bytes pps = handMadePPS();
  const Bytes slice = handMadeIDRSlice(dataBytes);
  Bytes avcc;
  const auto n = static_cast<std::uint32_t>(slice.size());
  avcc.insert(avcc.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  avcc.insert(avcc.end(), slice.begin(), slice.end());
  return H264FrameRecord::pack(avcc, true, ByteView(sps), ByteView(pps));
}

}  // namespace orvessa::test

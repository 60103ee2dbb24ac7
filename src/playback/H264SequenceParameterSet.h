#pragma once

#include <cstdint>
#include <optional>

#include "packets/Bytes.h"

namespace orvessa {

// What the student needs to know of an H.264 sequence parameter set before it lets a decoder
// near the stream: the picture size it declares (the decoder allocates every picture, reference
// and table by the coded size, so a stranger's SPS alone decides what a keyframe costs), and the
// frame-number rules of the stream.
struct H264SequenceParameterSet {
  std::uint32_t profile = 0;
  // Macroblock-aligned size the decoder works in.
  std::uint64_t codedWidth = 0;
  std::uint64_t codedHeight = 0;
  // The picture shown, after the frame cropping.
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint32_t log2MaxFrameNum = 0;
  bool gapsInFrameNumAllowed = false;
  bool separateColourPlanes = false;

  // `nal` is the whole NAL unit, header byte included. Nothing when it is not an SPS or cannot be
  // read to the end of its cropping fields.
  static std::optional<H264SequenceParameterSet> parse(ByteView nal);
};

}  // namespace orvessa

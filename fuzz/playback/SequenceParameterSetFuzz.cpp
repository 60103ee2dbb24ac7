// Sequence parameter sets from the network, read before any decoder sees them: any bytes, as an
// SPS on its own and as the parameter set and payload of a keyframe. Checks that a set read as a
// size says one it could have been coded in (whole macroblocks, the shown picture inside it).

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "packets/Bytes.h"
#include "playback/H264SequenceParameterSet.h"
#include "playback/PictureSizeLimit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvessa::ByteView bytes(data, size);
  if (const auto sps = orvessa::H264SequenceParameterSet::parse(bytes)) {
    if (sps->codedWidth % 16 != 0 || sps->codedHeight % 16 != 0) std::abort();
    if (sps->width == 0 || sps->width > sps->codedWidth) std::abort();
    if (sps->height == 0 || sps->height > sps->codedHeight) std::abort();
    if (sps->log2MaxFrameNum < 4 || sps->log2MaxFrameNum > 16) std::abort();
  }
  const orvessa::PictureSizeLimit limit;
  if (const auto refused = limit.firstRefusedSPS(bytes, bytes)) {
    if (limit.allows(*refused)) std::abort();
  }
  return 0;
}

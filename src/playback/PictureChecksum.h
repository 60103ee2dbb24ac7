#pragma once

#include <cstdint>
#include <optional>

#include "playback/DecodedPicture.h"

namespace orvessa {

// A 64-bit checksum of a decoded picture's visible samples (every plane, row by row, padding
// left out) and of its size and layout. H.264 decoding is exact, so the teacher's decoder and an
// undamaged student's make pictures with the same checksum; a picture concealed over a lost
// reference almost surely differs. Not a defence against a forger: it tells damage, not intent.
// Pure, any thread.
class PictureChecksum {
 public:
  // None when the picture cannot be judged: a hardware surface, an unknown layout.
  static std::optional<std::uint64_t> of(const DecodedPicture& picture);

  PictureChecksum() = delete;
};

}  // namespace orvessa

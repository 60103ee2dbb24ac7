#pragma once

#include <cstdint>

#include "packets/Bytes.h"

namespace orvessa {

// Reads the bits of one H.264 NAL unit's payload (header byte excluded), with the emulation-
// prevention bytes taken out, including the Exp-Golomb codes the parameter sets and slice
// headers are written in. Reading past the end sets `failed()` and yields zeros, so a truncated
// or hostile unit reads as unreadable, never out of bounds.
class H264BitReader {
 public:
  explicit H264BitReader(ByteView nalPayload);

  bool failed() const { return failed_; }

  std::uint32_t bits(int count);
  bool flag() { return bits(1) == 1; }
  // ue(v); a code longer than 32 bits fails.
  std::uint32_t unsignedGolomb();
  // se(v).
  std::int32_t signedGolomb();

 private:
  std::uint32_t bit();

  Bytes bytes_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

}  // namespace orvessa

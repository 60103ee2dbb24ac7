/*
 * Copies the payload once with the emulation-prevention bytes removed, then reads bits most
 * significant first from a running bit position. The Exp-Golomb values are built from those
 * single-bit reads, so the end-of-data check in `bit()` covers every read.
 */
#include "playback/H264BitReader.h"

namespace orvessa {

H264BitReader::H264BitReader(ByteView nalPayload) {
  bytes_.reserve(nalPayload.size());
  int zeros = 0;
  for (const auto byte : nalPayload) {
    // 00 00 03 is written where the payload holds 00 00 followed by 00..03; the 03 is not data.
    if (zeros >= 2 && byte == 0x03) {
      zeros = 0;
      continue;
    }
    // Counting restarts after a dropped 03, so only zeros that follow it can start the next
    // escape.
    zeros = byte == 0 ? zeros + 1 : 0;
    bytes_.push_back(byte);
  }
}

std::uint32_t H264BitReader::bit() {
  if (position_ >= bytes_.size() * 8) {
    failed_ = true;
    return 0;
  }
  const auto value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u;
  ++position_;
  return value;
}

std::uint32_t H264BitReader::bits(int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 1) | bit();
  return value;
}

std::uint32_t H264BitReader::unsignedGolomb() {
  int leadingZeros = 0;
  while (bit() == 0) {
    if (failed_ || ++leadingZeros > 31) {
      failed_ = true;
      return 0;
    }
  }
  // Example: the bits 00111 give two leading zeros and then 11 = 3, so (1<<2)-1+3 = 6.
  return static_cast<std::uint32_t>((std::uint64_t{1} << leadingZeros) - 1) + bits(leadingZeros);
}

std::int32_t H264BitReader::signedGolomb() {
  const std::uint64_t code = unsignedGolomb();
  // Odd codes map to positive values and even codes to negative ones: 1→1, 2→-1, 3→2, 0→0.
  return code % 2 ? static_cast<std::int32_t>((code + 1) / 2)
                  : -static_cast<std::int32_t>(code / 2);
}

}  // namespace orvessa

#pragma once

#include <optional>
#include <vector>

#include "packets/Bytes.h"

namespace orvessa {

// The NAL units of one coded picture, in stream order, each without its start code.
struct H264AccessUnit {
  static constexpr int nalTypeIDR = 5;
  static constexpr int nalTypeSPS = 7;
  static constexpr int nalTypePPS = 8;

  std::vector<Bytes> nalUnits;

  static int nalType(const Bytes& nal) { return nal.empty() ? -1 : nal[0] & 0x1F; }
  // An IDR picture: the decoder needs nothing before it (besides the parameter sets).
  bool isKeyframe() const;
  // The last unit of `type` in the access unit.
  std::optional<Bytes> lastOfType(int type) const;
  // Every unit except the parameter sets, each behind its length as 4 bytes big-endian.
  Bytes avccWithoutParameterSets() const;
  // Every unit behind a four-byte start code: what libavcodec's decoder takes.
  Bytes annexB() const;
};

}  // namespace orvessa

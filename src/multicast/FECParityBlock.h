#pragma once

#include <cstdint>

#include "packets/Bytes.h"

namespace orvessa {

// One received parity datagram of a message being rebuilt: the XOR of the payloads of chunks
// groupStart ..< groupStart + groupLen, and the XOR of their lengths.
struct FECParityBlock {
  int groupStart = 0;
  int groupLen = 0;
  std::uint16_t xorPayloadLen = 0;
  Bytes parityPayload;
  // Every slot of the group is filled. Slots are never emptied again, so a complete group can
  // never rebuild anything and recovery passes skip it instead of counting its slots again.
  bool groupComplete = false;
};

}  // namespace orvessa

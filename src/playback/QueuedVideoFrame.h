#pragma once

#include <chrono>
#include <cstdint>

#include "packets/Bytes.h"

namespace orvessa {

// A received frame waiting for the decoder, with what was known when it arrived.
struct QueuedVideoFrame {
  Bytes data;
  std::uint64_t timestampUs = 0;  // 0: none
  std::uint64_t generation = 0;   // the pipeline generation it arrived under
  std::uint64_t kioskGen = 0;     // the presentation generation to deliver with
  // The multicast receiver lost a whole message just before this one arrived.
  bool followsLostMessage = false;
  std::chrono::nanoseconds arrivedAt{0};  // monotonic
};

}  // namespace orvessa

// Any bytes as a timestamped audio packet: never a crash, and an accepted packet packs back to
// bytes that decode the same.
#include <cstddef>
#include <cstdint>

#include "packets/AirPlayAudioPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvessa::AirPlayAudioPacket;
  const auto packet = AirPlayAudioPacket::unpack(orvessa::ByteView(data, size));
  if (!packet) return 0;
  const auto again = AirPlayAudioPacket::unpack(packet->pack());
  if (!again || *again != *packet) __builtin_trap();
  return 0;
}

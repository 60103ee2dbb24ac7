// Any bytes as a sound-cast packet: never a crash or an out-of-bounds read, and an accepted packet
// in the produced format (stereo, 48 kHz) packs back to a packet that decodes the same.
#include <cstddef>
#include <cstdint>

#include "packets/SoundCastPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvessa::SoundCastPacket;
  const auto packet = SoundCastPacket::unpack(orvessa::ByteView(data, size));
  if (!packet) return 0;
  if (packet->sampleRateHz != SoundCastPacket::sampleRate ||
      packet->channelCount != SoundCastPacket::channels)
    return 0;
  const auto again = SoundCastPacket::unpack(SoundCastPacket::packEncoded(
      packet->streamID, packet->sequence, packet->frameCount, packet->flags,
      packet->captureTimestampUs, packet->pcmBytes));
  if (!again || *again != *packet) __builtin_trap();
  return 0;
}

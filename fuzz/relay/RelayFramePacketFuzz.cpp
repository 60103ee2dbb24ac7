// Any bytes as a tiered packet and as an "FZHV" frame: never a crash; an accepted packet packs back
// to the same bytes; a keyframe rebuilt with the parameter sets found keeps its payload and shows
// those sets in its header.
#include <cstddef>
#include <cstdint>

#include "packets/RelayFramePacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using orvessa::RelayFramePacket;
  const orvessa::ByteView input(data, size);
  if (const auto packet = RelayFramePacket::unpack(input)) {
    const orvessa::Bytes packed = packet->pack();
    if (packed != orvessa::Bytes(input.begin(), input.end())) __builtin_trap();
    (void)packet->isKeyframe();
    (void)RelayFramePacket::parseFZHVMetadata(packet->innerFZHV);
  }
  const auto parsed = RelayFramePacket::parseFZHVMetadata(input);
  if (parsed.needsParamInjection && parsed.sps && parsed.pps && parsed.avccPayload &&
      parsed.sps->size() <= 0xFFFF && parsed.pps->size() <= 0xFFFF) {
    const auto rebuilt = RelayFramePacket::parseFZHVMetadata(
        RelayFramePacket::buildFZHVFrame(true, *parsed.sps, *parsed.pps, *parsed.avccPayload));
    if (rebuilt.needsParamInjection || rebuilt.sps != parsed.sps || rebuilt.pps != parsed.pps ||
        rebuilt.avccPayload != parsed.avccPayload || !rebuilt.isKeyframe)
      __builtin_trap();
  }
  return 0;
}

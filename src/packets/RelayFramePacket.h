#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "control/StreamTier.h"
#include "packets/Bytes.h"
#include "packets/PacketMagic.h"

namespace orvessa {

// One video frame of one stream tier ("FZT2"): the tier, a sequence number and a media timestamp
// around an unchanged "FZHV" frame. Relays forward it as it came; the video pipeline unwraps it.
struct RelayFramePacket {
  static constexpr std::string_view magic = PacketMagic::tieredFrame;
  static constexpr std::size_t headerSize = 17;
  // The plain link video frame that carries the same inner frame without tier information.
  static constexpr std::string_view linkFrameMagic = PacketMagic::linkFrame;

  StreamTier tier = StreamTier::primary;
  std::uint32_t seq = 0;
  std::uint64_t timestampUs = 0;
  Bytes innerFZHV;

  bool operator==(const RelayFramePacket&) const = default;

  Bytes pack() const;
  // Longer than the header, the magic, tier 0 or 1; the rest (at least one byte) is the frame.
  static std::optional<RelayFramePacket> unpack(ByteView data);

  bool isKeyframe() const;
  // "FZFR" followed by the inner frame.
  Bytes asFZFRWireData() const;
  // The monotonic clock (not wall time) in whole microseconds, for stamping packets.
  static std::uint64_t nowMicros();

  // What the relay reads from an "FZHV" frame.
  struct ParsedFZHVMetadata {
    bool isH264 = false;     // an "FZHV" frame longer than its 9-byte header
    bool isKeyframe = true;  // anything that is not an "FZHV" frame counts as a keyframe
    std::optional<Bytes> sps;  // from the header, else from the payload
    std::optional<Bytes> pps;
    std::optional<Bytes> avccPayload;  // the NAL units after the header's parameter sets
    // A keyframe whose header left out the SPS or the PPS (length 0): the relay completes it
    // from the parameter sets it saw last so a student joining on this frame can decode it.
    bool needsParamInjection = false;
    bool operator==(const ParsedFZHVMetadata&) const = default;
  };

  static ParsedFZHVMetadata parseFZHVMetadata(ByteView data);
  // "FZHV", the key byte, the SPS and PPS lengths, the SPS, the PPS, the payload.
  static Bytes buildFZHVFrame(bool isKeyframe, ByteView sps, ByteView pps, ByteView avccPayload);
};

}  // namespace orvessa

#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "packets/AudioFormatInfo.h"
#include "packets/Bytes.h"
#include "packets/PacketMagic.h"

namespace orvessa {

// One chunk of raw PCM with its full format, a sequence number and a presentation time in
// nanoseconds ("APAU"). The header mixes byte orders: everything is big-endian except the sample
// rate, which is little-endian.
struct AirPlayAudioPacket {
  static constexpr std::string_view magic = PacketMagic::airPlayAudio;
  static constexpr std::size_t headerSize = 28;
  static constexpr std::uint8_t formatFlagFloat = 0x01;
  static constexpr std::uint8_t formatFlagInterleaved = 0x02;

  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  std::uint16_t sequenceNumber = 0;
  std::uint64_t ptsNanoseconds = 0;
  std::uint32_t clockID = 0;
  double sampleRate = 0;
  std::uint32_t channels = 0;
  std::uint8_t bits = 0;
  bool isFloat = false;
  bool isInterleaved = false;
  Bytes pcm;

  bool operator==(const AirPlayAudioPacket&) const = default;

  Bytes pack() const;
  static std::optional<AirPlayAudioPacket> unpack(ByteView bytes);

  AudioFormatInfo legacyFormatInfo() const {
    return AudioFormatInfo{sampleRate, channels, bits, isFloat, isInterleaved};
  }
};

}  // namespace orvessa

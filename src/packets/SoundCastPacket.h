#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "packets/Bytes.h"
#include "packets/PacketMagic.h"

namespace orvessa {

// One chunk of the teacher's sound cast ("FZS2"): 48 kHz stereo as raw 16-bit PCM or one AAC
// access unit, optionally stamped with its capture time, or the empty mute-and-flush control form.
struct SoundCastPacket {
  static constexpr std::string_view magic = PacketMagic::soundCast;
  static constexpr std::size_t headerSize = 16;
  static constexpr std::size_t timestampFieldSize = 8;
  static constexpr int sampleRate = 48000;
  static constexpr int channels = 2;
  static constexpr int chunkFrames = 360;
  static constexpr std::uint8_t flagPCM = 0x01;
  static constexpr std::uint8_t flagMuteFlush = 0x02;
  static constexpr std::uint8_t flagAACELD = 0x04;
  static constexpr std::uint8_t flagAACLC = 0x08;
  static constexpr std::uint8_t flagTimestamped = 0x10;
  // The rate field counts 100 Hz units; producers always write 48 kHz.
  static constexpr std::uint16_t producedRateField = 480;
  static constexpr std::int64_t maxFrameCount = 65535;

  std::uint16_t streamID = 0;
  std::uint32_t sequence = 0;
  int sampleRateHz = sampleRate;
  int frameCount = 0;
  int channelCount = channels;
  std::uint8_t flags = 0;
  std::uint64_t captureTimestampUs = 0;  // 0 when the packet carries none
  Bytes pcmBytes;                        // PCM or AAC payload

  bool isCompressedAAC() const { return (flags & (flagAACELD | flagAACLC)) != 0; }
  bool isAACELD() const { return (flags & flagAACELD) != 0; }

  bool operator==(const SoundCastPacket&) const = default;

  // A PCM packet: frameCount (clamped to 0...65535) stereo frames taken from the start of
  // `pcmSamplesLE`, interleaved signed 16-bit little-endian samples.
  static Bytes pack(std::uint16_t streamID, std::uint32_t sequence, std::int64_t frameCount,
                    std::uint8_t flags, ByteView pcmSamplesLE, std::uint64_t captureTimestampUs);
  // The same header followed by an already encoded payload (AAC).
  static Bytes packEncoded(std::uint16_t streamID, std::uint32_t sequence, std::int64_t frameCount,
                           std::uint8_t flags, std::uint64_t captureTimestampUs, ByteView payload);
  static std::optional<SoundCastPacket> unpack(ByteView bytes);
};

}  // namespace orvessa

#pragma once

#include <optional>
#include <string_view>

#include "packets/AudioFormatInfo.h"
#include "packets/Bytes.h"
#include "packets/PacketMagic.h"

namespace orvessa {

// Raw PCM audio ("FZAU") as links and the multicast audio port carry it: a 14-byte header with
// the rate, channel count, sample depth and layout, then the samples. Any thread.
class RawAudioPacket {
 public:
  static constexpr std::string_view magic = PacketMagic::rawAudio;
  static constexpr std::size_t headerSize = 14;

  struct Audio {
    Bytes pcm;
    AudioFormatInfo format;
    bool operator==(const Audio&) const = default;
  };

  static Bytes pack(ByteView pcm, const AudioFormatInfo& format);
  // None without the magic, without samples, or with a zero rate, channel count or depth.
  static std::optional<Audio> unpack(ByteView data);

  RawAudioPacket() = delete;
};

}  // namespace orvessa

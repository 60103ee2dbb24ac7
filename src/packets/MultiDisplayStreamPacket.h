#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "packets/Bytes.h"
#include "packets/PacketMagic.h"

namespace orvessa {

// One video frame of one of the teacher's displays ("APVD"), tagged with the display's identity,
// index, size, keyframe flag and presentation time.
struct MultiDisplayStreamPacket {
  static constexpr std::string_view magic = PacketMagic::multiDisplayFrame;
  static constexpr std::size_t headerSize = 24;

  std::uint32_t displayID = 0;
  std::uint8_t displayIndex = 0;
  bool isKeyframe = false;
  std::uint64_t ptsNanoseconds = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  Bytes videoData;

  bool operator==(const MultiDisplayStreamPacket&) const = default;

  Bytes pack() const;
  static std::optional<MultiDisplayStreamPacket> unpack(ByteView bytes);
};

}  // namespace orvessa

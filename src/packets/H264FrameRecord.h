#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "packets/Bytes.h"
#include "packets/PacketMagic.h"

namespace orvessa {

// The video frame record ("FZHV") every broadcast path carries: a key flag, the SPS and PPS with
// their 16-bit lengths, then the frame's NAL units. Also the parameter-set extraction that both
// the sender and the decoder need. Pure functions, callable from any thread.
class H264FrameRecord {
 public:
  static constexpr std::string_view magic = PacketMagic::h264Frame;
  static constexpr std::size_t headerSize = 9;

  struct Frame {
    Bytes annexB;  // the frame's NAL units exactly as carried (AVCC layout; nothing is converted)
    bool key = false;
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
    bool operator==(const Frame&) const = default;
  };

  // The header as read: a parameter set whose length is 0 or runs past the end is absent, and
  // then the payload starts where it would have started.
  struct Header {
    bool key = false;
    std::uint16_t spsLength = 0;
    std::uint16_t ppsLength = 0;
    std::optional<ByteView> sps;
    std::optional<ByteView> pps;
    std::size_t payloadStart = 0;  // may equal the data length: no payload
  };

  struct ParameterSets {
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
    bool operator==(const ParameterSets&) const = default;
  };

  static Bytes pack(ByteView data, bool key, std::optional<ByteView> sps,
                    std::optional<ByteView> pps);
  static std::optional<Frame> unpack(ByteView data);
  // Nothing for data of 9 bytes or less, or without the "FZHV" magic.
  static std::optional<Header> readHeader(ByteView data);

  static ParameterSets extractParameterSetsFromAnnexB(ByteView data);
  static ParameterSets extractParameterSetsFromAVCC(ByteView data);
  static bool isParameterSetNAL(ByteView nal);

  H264FrameRecord() = delete;
};

}  // namespace orvessa

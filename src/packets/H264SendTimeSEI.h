#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "packets/Bytes.h"

namespace orvessa {

// The teacher's send time inside a video frame, so a student can tell how long a picture took
// from the teacher's send call to its screen: an H.264 SEI NAL unit holding one user-data-
// unregistered message (our UUID, then microseconds since the Unix epoch, 8 bytes big-endian).
// A teacher that checks its pictures adds, after the time, the `PictureChecksum` of the picture
// its own decoder made of the frame (8 bytes big-endian): a student whose picture differs shows a
// damaged one. A reader that knows only the time takes the first 8 bytes and ignores the rest, and
// decoders skip SEI messages they do not know, so a peer that ignores either loses nothing.
// Pure functions, callable from any thread.
class H264SendTimeSEI {
 public:
  static constexpr int nalTypeSEI = 6;
  static constexpr int payloadTypeUserDataUnregistered = 5;
  static constexpr std::array<std::uint8_t, 16> uuid{0x6f, 0x72, 0x76, 0x65, 0x73, 0x73, 0x61, 0x2d,
                                                     0x73, 0x65, 0x6e, 0x74, 0x41, 0x74, 0xb1, 0x7e};
  // NAL units of a frame looked at before giving up: the SEI comes before the first slice.
  static constexpr int maxUnitsScanned = 8;

  // What one message carries.
  struct Stamp {
    std::uint64_t sendTimeUs = 0;
    std::optional<std::uint64_t> pictureChecksum;
  };

  // The SEI NAL unit (header byte included, emulation prevention applied).
  static Bytes nalUnit(std::uint64_t sendTimeUs,
                       std::optional<std::uint64_t> pictureChecksum = std::nullopt);
  // `fzhv` with the SEI as its payload's first NAL unit (after an access unit delimiter);
  // anything that is not an "FZHV" record with a payload comes back unchanged.
  static Bytes stamp(ByteView fzhv, std::uint64_t sendTimeUs,
                     std::optional<std::uint64_t> pictureChecksum = std::nullopt);
  // Our message in a frame's payload (NAL units behind 4-byte lengths), if one of the units
  // before its first slice is our SEI; none for anything truncated, malformed or foreign.
  static std::optional<Stamp> readStamp(ByteView avccPayload);
  // The same, the send time only.
  static std::optional<std::uint64_t> read(ByteView avccPayload);
  // Our message in one SEI NAL unit (header byte included).
  static std::optional<Stamp> readNalStamp(ByteView nal);
  static std::optional<std::uint64_t> readNalUnit(ByteView nal);

  H264SendTimeSEI() = delete;
};

}  // namespace orvessa

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "multicast/MulticastStreamKey.h"
#include "packets/Bytes.h"
#include "packets/PacketMagic.h"

namespace orvessa {

// The tag a signing teacher appends to every datagram of a signed stream on the video and audio
// ports, after the datagram's own bytes:
//
//   | datagram | counter (8, big-endian) | tag (16) | "FZTG" |
//
// The counter numbers the datagrams of one stream on one port from 1 up; the tag is the first 16
// bytes of HMAC-SHA256 under the classroom key over
//   "orvessa-multicast-v1" | stream nonce (8, BE) | port (2, BE) | counter (8, BE) | datagram.
// So a tag holds for one datagram, in one stream, on one port, under one number. The receiver
// takes the trailer off before the datagram reaches the reassembler; only a student told to
// expect signed datagrams ever joins a signed stream, so an unaware receiver never sees it.
//
// One object holds a prepared HMAC context for one stream and port: computing a tag only hashes
// the datagram. Not thread-safe; the caller serialises.
class MulticastDatagramTag {
 public:
  static constexpr std::string_view domain = "orvessa-multicast-v1";
  static constexpr std::string_view trailerMagic = PacketMagic::multicastTagTrailer;
  static constexpr std::size_t counterSize = 8;
  static constexpr std::size_t tagSize = 16;
  static constexpr std::size_t trailerSize = counterSize + tagSize + trailerMagic.size();  // 28
  using Tag = std::array<std::uint8_t, tagSize>;

  // A received datagram taken apart: its own bytes, and the counter and tag after them.
  struct Trailer {
    ByteView datagram;
    std::uint64_t counter = 0;
    ByteView tag;
  };
  // None when the datagram is too short for a trailer or does not end with the trailer's magic.
  static std::optional<Trailer> split(ByteView received);

  MulticastDatagramTag(const MulticastStreamKey& stream, std::uint16_t port);
  ~MulticastDatagramTag();
  MulticastDatagramTag(const MulticastDatagramTag&) = delete;
  MulticastDatagramTag& operator=(const MulticastDatagramTag&) = delete;

  // False when the crypto library could not compute it (then nothing is sent or taken).
  bool compute(ByteView datagram, std::uint64_t counter, Tag& tag);
  // Appends the trailer for `counter` to `datagram`; false (and `datagram` unchanged) on failure.
  bool append(Bytes& datagram, std::uint64_t counter);
  // Whether `tag` is the tag of `datagram` under `counter`, compared in constant time.
  bool matches(ByteView datagram, std::uint64_t counter, ByteView tag);

  const MulticastStreamKey& stream() const { return stream_; }
  std::uint16_t port() const { return port_; }

 private:
  struct Context;
  const MulticastStreamKey stream_;
  const std::uint16_t port_;
  std::unique_ptr<Context> context_;
};

}  // namespace orvessa

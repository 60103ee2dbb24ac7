#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "packets/Bytes.h"
#include "packets/PacketMagic.h"

namespace orvessa {

// The framing of the local channel between the service and its session agent (a Unix stream
// socket): a one-byte type and a four-byte big-endian payload length, then the payload. Each end
// first sends a greeting ("ORVA" and a 16-bit version); instead of its greeting the service may
// send a refusal, whose payload is the reason as UTF-8 text, and close. After the greetings each
// message frame carries one link message as a peer link carries it (a "FZFR" frame record, a
// "FZAU" audio packet, a control message), so both ends reuse the link's send and receive rules.
struct AgentChannelFrame {
  enum class Type : std::uint8_t { greeting = 1, refusal = 2, message = 3, close = 4 };

  struct Header {
    Type type;
    std::uint32_t length;
  };

  static constexpr std::size_t headerSize = 5;
  static constexpr std::uint16_t protocolVersion = 1;
  static constexpr std::string_view greetingMagic = PacketMagic::agentGreeting;
  static constexpr std::size_t greetingSize = greetingMagic.size() + 2;
  // As large as the largest message a peer link takes.
  static constexpr std::size_t maxPayloadSize = 16 * 1024 * 1024;
  // A refusal's reason is a sentence, not a payload.
  static constexpr std::size_t maxRefusalSize = 4096;

  // The header of a frame with `length` payload bytes.
  static Bytes header(Type type, std::uint32_t length);
  // A whole frame.
  static Bytes frame(Type type, ByteView payload);
  static Bytes greeting(std::uint16_t version = protocolVersion);

  // None for a header of an unknown type or one longer than its type allows (`data` holds at
  // least `headerSize` bytes; fewer is none too).
  static std::optional<Header> parseHeader(ByteView data);
  // The version a greeting's payload names; none when it is no greeting.
  static std::optional<std::uint16_t> parseGreeting(ByteView payload);

  AgentChannelFrame() = delete;
};

}  // namespace orvessa

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

// What a "streamStart" payload asks for. "multicast" receives the group as it comes;
// "multicast;signed=<16 hex digits>" receives the group too, but takes on its video and sound
// ports only datagrams that carry the tag of this stream: the digits are the stream's nonce, a
// random 64-bit number the teacher picks for each stream. The field travels inside the payload,
// which the command's own classroom tag covers, so nobody on the way can strip it or add it.
// Any other payload, or none, is the teacher's link (unicast).
//
// A payload that begins "multicast;" but is not exactly the signed form is `malformed`: it must
// not fall back to unsigned multicast, which is what a stripped or mangled field would otherwise
// buy an attacker.
struct StreamStartPayload {
  enum class Kind { unicast, multicast, signedMulticast, malformed };

  static constexpr std::string_view multicastWord = "multicast";
  static constexpr std::string_view signedPrefix = "multicast;signed=";
  static constexpr std::size_t nonceDigits = 16;

  Kind kind = Kind::unicast;
  std::uint64_t streamNonce = 0;  // signedMulticast only

  static StreamStartPayload parse(const std::optional<std::string>& payload);
  // "multicast;signed=" and the nonce in 16 lowercase hexadecimal digits.
  static std::string signedMulticast(std::uint64_t streamNonce);

  friend bool operator==(const StreamStartPayload&, const StreamStartPayload&) = default;
};

}  // namespace orvessa

/*
 * Packs and unpacks the guard's 8-byte little-endian records and gives each refusal reason a text.
 */
#include "inputguard/InputGuardMessage.h"

namespace orvessa {

std::array<std::uint8_t, InputGuardMessage::size> InputGuardMessage::encode() const {
  // Going through `uint32_t` keeps a negative value's two's-complement bits, so -1 is sent as ff
  // ff ff ff and decodes back to -1.
  const auto bits = static_cast<std::uint32_t>(value);
  return {version,
          static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(code & 0xff),
          static_cast<std::uint8_t>(code >> 8),
          static_cast<std::uint8_t>(bits & 0xff),
          static_cast<std::uint8_t>((bits >> 8) & 0xff),
          static_cast<std::uint8_t>((bits >> 16) & 0xff),
          static_cast<std::uint8_t>(bits >> 24)};
}

std::optional<InputGuardMessage> InputGuardMessage::decode(const std::uint8_t* bytes) {
  // Only the version byte is checked; an unknown type or code passes through for the reader to
  // judge.
  if (bytes[0] != version) return std::nullopt;
  InputGuardMessage message;
  message.type = static_cast<Type>(bytes[1]);
  message.code = static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8));
  message.value = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(bytes[4]) | (static_cast<std::uint32_t>(bytes[5]) << 8) |
      (static_cast<std::uint32_t>(bytes[6]) << 16) | (static_cast<std::uint32_t>(bytes[7]) << 24));
  return message;
}

std::string_view InputGuardMessage::describe(Refusal reason) {
  switch (reason) {
    case Refusal::notPermitted: return "not the service's user";
    case Refusal::anotherClient: return "another client holds the guard";
    case Refusal::deviceBusy: return "device busy";
    case Refusal::deviceFailed: return "device could not be grabbed";
    case Refusal::unsupportedVersion: return "unsupported version";
    case Refusal::badRequest: return "bad request";
  }
  // Reached for a code outside the enum, since a received code is cast without checking.
  return "unknown refusal";
}

}  // namespace orvessa

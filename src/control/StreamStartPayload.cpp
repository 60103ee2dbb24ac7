#include "control/StreamStartPayload.h"

#include <charconv>

namespace orvessa {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

StreamStartPayload StreamStartPayload::parse(const std::optional<std::string>& payload) {
  if (!payload) return {};
  const std::string_view text = *payload;
  if (text == multicastWord) return {Kind::multicast, 0};
  // Only the exact word and the exact field mean multicast; "Multicast" and the like stay the
  // link, as they always were.
  if (!text.starts_with(std::string(multicastWord) + ";")) return {};
  if (!text.starts_with(signedPrefix)) return {Kind::malformed, 0};
  const std::string_view digits = text.substr(signedPrefix.size());
  if (digits.size() != nonceDigits) return {Kind::malformed, 0};
  for (const char c : digits) {
    if (!isHexDigit(c)) return {Kind::malformed, 0};
  }
  std::uint64_t nonce = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), nonce, 16);
  if (error != std::errc() || end != digits.data() + digits.size()) return {Kind::malformed, 0};
  return {Kind::signedMulticast, nonce};
}

std::string StreamStartPayload::signedMulticast(std::uint64_t streamNonce) {
  char digits[nonceDigits] = {};
  // Leading zeros kept: the field is always 16 digits.
  for (std::size_t i = 0; i < nonceDigits; ++i) {
    digits[nonceDigits - 1 - i] = "0123456789abcdef"[(streamNonce >> (4 * i)) & 0xF];
  }
  return std::string(signedPrefix) + std::string(digits, nonceDigits);
}

}  // namespace orvessa

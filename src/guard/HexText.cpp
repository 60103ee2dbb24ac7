/*
 * Converts bytes to and from hexadecimal text. `encode` writes two lowercase digits per byte, high
 * nibble first. `decode` trims whitespace, then reads pairs, and gives an empty vector on any bad
 * pair or an odd length.
 */
#include "guard/HexText.h"

namespace orvessa {
namespace {

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSpaceOrLineBreak(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string HexText::encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

std::vector<std::uint8_t> HexText::decode(std::string_view text) {
  while (!text.empty() && isSpaceOrLineBreak(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpaceOrLineBreak(text.back())) text.remove_suffix(1);
  // For example, "abc" (three digits) gives an empty vector before any pair is read.
  if (text.size() % 2 != 0) return {};

  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digitValue(text[i]);
    const int low = digitValue(text[i + 1]);
    if (high < 0 || low < 0) return {};
    // For "A7", high is 10 and low is 7, giving the byte 0xA7.
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace orvessa

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvessa {

// Bytes as hexadecimal text, the way password hashes and salts are stored.
class HexText {
 public:
  // Two lowercase digits per byte, no separator.
  static std::string encode(std::span<const std::uint8_t> bytes);
  // Surrounding whitespace and line breaks are ignored; an odd number of digits, or any pair
  // that is not two hexadecimal digits (either case), gives an empty buffer, as does empty text.
  static std::vector<std::uint8_t> decode(std::string_view text);

  HexText() = delete;
};

}  // namespace orvessa

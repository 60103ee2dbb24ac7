#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "packets/Bytes.h"

namespace orvessa::test {

// "46 5A 53 32" -> the four bytes; spaces are ignored.
inline Bytes hexBytes(std::string_view hex) {
  Bytes out;
  std::string digits;
  for (const char c : hex)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes asciiBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bytes 0, 1, 2, ... of the given length, so any misplaced byte shows.
inline Bytes countingBytes(std::size_t length, std::uint8_t start = 0) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

}  // namespace orvessa::test

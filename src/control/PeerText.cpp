#include "control/PeerText.h"

#include <algorithm>

namespace orvessa {
namespace {

constexpr std::string_view ellipsis = "…";

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF are not).
std::size_t sequenceLength(std::string_view text, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  char32_t minimum;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  if (codePoint < minimum || surrogate || codePoint > 0x10FFFF) return 0;
  return length;
}

bool breaksTheLine(char32_t codePoint) {
  return codePoint < 0x20 || codePoint == 0x7F || (codePoint >= 0x80 && codePoint <= 0x9F) ||
         codePoint == 0x2028 || codePoint == 0x2029;
}

}  // namespace

std::string PeerText::forLog(std::string_view text, std::size_t maxBytes) {
  std::string result;
  result.reserve(std::min(text.size(), maxBytes) + ellipsis.size());
  while (!text.empty()) {
    char32_t codePoint = 0;
    std::size_t length = sequenceLength(text, codePoint);
    std::string_view piece = text.substr(0, length);
    if (length == 0) {
      length = 1;
      piece = "?";
    } else if (breaksTheLine(codePoint)) {
      piece = "?";
    }
    if (result.size() + piece.size() > maxBytes) {
      result += ellipsis;
      break;
    }
    result += piece;
    text.remove_prefix(length);
  }
  return result;
}

std::string PeerText::cut(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t end = maxBytes;
  // Back off over continuation bytes to the start of the sequence the limit falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace orvessa

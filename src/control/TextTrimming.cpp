#include "control/TextTrimming.h"

#include <array>

namespace orvessa::TextTrimming {
namespace {

// The UTF-8 encodings of every white-space character beyond ASCII.
constexpr std::array<std::string_view, 19> wideWhitespace = {
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // U+2000 to U+200A
    "\xE2\x80\xA8",  // U+2028 line separator
    "\xE2\x80\xA9",  // U+2029 paragraph separator
    "\xE2\x80\xAF",  // U+202F narrow no-break space
    "\xE2\x81\x9F",  // U+205F medium mathematical space
    "\xE3\x80\x80",  // U+3000 ideographic space
};

bool isASCIIWhitespace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character at the start of `text`, 0 when there is none.
std::size_t leadingWhitespaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isASCIIWhitespace(text.front())) return 1;
  for (const auto space : wideWhitespace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailingWhitespaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isASCIIWhitespace(text.back())) return 1;
  // Each encoding starts with a lead byte, which never occurs inside another character, so a
  // matching suffix is that character and not the tail of a longer one.
  for (const auto space : wideWhitespace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trimmedWhitespaceAndNewlines(std::string_view text) {
  while (const auto length = leadingWhitespaceLength(text)) text.remove_prefix(length);
  while (const auto length = trailingWhitespaceLength(text)) text.remove_suffix(length);
  return text;
}

std::string asciiLowercased(std::string_view text) {
  std::string lowered(text);
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace orvessa::TextTrimming

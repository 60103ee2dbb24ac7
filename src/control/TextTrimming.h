#pragma once

#include <string>
#include <string_view>

// The two text normalisations every word reader of the control vocabulary applies (role words,
// tier words, PINs, host:port items), so they agree with each other and with the teacher.
namespace orvessa::TextTrimming {

// `text` without leading and trailing white space and line breaks: the Unicode white-space
// characters (categories Zs, Zl, Zp), the controls U+0009 to U+000D and U+0085. Malformed UTF-8
// is left in place, never read past.
std::string_view trimmedWhitespaceAndNewlines(std::string_view text);

// ASCII letters lower-cased, every other byte kept. Enough for the words we compare against:
// they are ASCII, and no other character lower-cases to one of their letters.
std::string asciiLowercased(std::string_view text);

}  // namespace orvessa::TextTrimming

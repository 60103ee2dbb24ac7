#pragma once

#include <cstddef>
#include <string_view>

namespace orvessa {

// Counts user-perceived characters (extended grapheme clusters) in UTF-8 text, for the
// administrator password's minimum length: "é" written as e plus a combining accent is one
// character, as are a flag, an emoji family joined by ZWJ, an emoji with a skin tone or a
// variation selector, a Hangul syllable written as jamo, and CR LF.
//
// The segmentation rules are those of Unicode's text segmentation annex, over character tables
// that cover the combining marks of the common scripts, the emoji ranges and Hangul; marks of
// rarer scripts outside the tables count as characters of their own. Invalid UTF-8 counts one
// character per byte that does not decode.
class GraphemeClusters {
 public:
  static std::size_t count(std::string_view utf8);

  GraphemeClusters() = delete;
};

}  // namespace orvessa

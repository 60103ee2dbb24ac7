/*
 * Checks GraphemeClusters::count, which counts user-perceived characters in UTF-8 text rather than
 * bytes or code points. The cases cover combining marks, CR LF, regional-indicator pairs, emoji
 * joined by ZWJ or changed by skin tones and variation selectors, Hangul jamo, marks in several
 * scripts, and invalid input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard/GraphemeClusters.h"

namespace {

TEST(GraphemeClustersTest, CountsUserPerceivedCharacters) {
  struct Case {
    const char* why;
    std::string text;
    std::size_t count;
  };
  // Regional indicators pair up from the left, so three give one flag plus one left over. A ZWJ
  // followed by a letter does not join the letter to the emoji before it. CR LF is one character,
  // but LF CR is two. Each invalid byte counts alone, so a three-byte sequence cut after two bytes
  // counts as two.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ASCII", "passw0rd", 8},
      {"Chinese", "管理員密碼", 5},
      {"precomposed é", "\u00E9", 1},
      {"e with a combining acute", "e\u0301", 1},
      {"stacked combining marks", "a\u0308\u0301\u0323", 1},
      {"seven decomposed letters", "e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301", 7},
      {"CR LF", "\r\n", 1},
      {"LF CR", "\n\r", 2},
      {"a mark after a line break stands alone", "\n\u0301", 2},
      {"two flags", "\U0001F1F9\U0001F1FC\U0001F1EF\U0001F1F5", 2},
      {"three regional indicators", "\U0001F1F9\U0001F1FC\U0001F1EF", 2},
      {"family joined by ZWJ", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},
      {"ZWJ before a letter does not join", "\U0001F468\u200Da", 2},
      {"skin tone", "\U0001F44D\U0001F3FD", 1},
      {"skin tone inside a ZWJ sequence", "\U0001F469\U0001F3FD\u200D\U0001F4BB", 1},
      {"variation selector", "\u2764\uFE0F", 1},
      {"keycap", "1\uFE0F\u20E3", 1},
      {"jamo syllable L V T", "\u1100\u1161\u11A8", 1},
      {"two jamo syllables", "\u1100\u1161\u1100\u1161", 2},
      {"precomposed syllable plus trailing jamo", "\uAC00\u11A8", 1},
      {"precomposed syllables", "\uD55C\uAE00", 2},
      {"Devanagari letter with vowel sign", "\u0915\u093F", 1},
      {"Thai letter with tone mark", "\u0E01\u0E48", 1},
      {"kana with combining voicing mark", "\u304B\u3099", 1},
      {"invalid bytes count one each", "\xFF\xFE" "a", 3},
      {"truncated sequence", "\xE6\x97", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvessa::GraphemeClusters::count(c.text), c.count) << c.why;
  }
}

}  // namespace

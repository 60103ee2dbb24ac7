/*
 * Counts extended grapheme clusters by decoding UTF-8 one code point at a time, sorting each into
 * a break kind through fixed ranges and sorted tables, and deciding whether it joins the one
 * before. `count` carries only the previous kind, the length of the current regional-indicator run
 * and whether an emoji sequence is open or was just ended by a ZWJ. Each code point that does not
 * join starts a new cluster. Table order and disjointness are checked at compile time, because the
 * binary search depends on them.
 */
#include "guard/GraphemeClusters.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace orvessa {
namespace {

// These are the break categories; Hangul is split into leading, vowel and trailing jamo plus
// precomposed syllables with or without a final consonant.
enum class Kind { other, cr, lf, control, extend, zwj, regionalIndicator, prepend, spacingMark,
                  hangulL, hangulV, hangulT, hangulLV, hangulLVT };

struct Range {
  char32_t first;
  char32_t last;
};

// `upper_bound` finds the first range that starts after c, so c is inside the table only if a
// range before that one exists and ends at or after c. For example, 0x0301 in the extend table:
// the next range starts at 0x0483 and the previous one is 0x0300–0x036F, so it is found.
bool inRanges(const Range* begin, const Range* end, char32_t c) {
  // Tables are sorted and disjoint.
  const Range* found =
      std::upper_bound(begin, end, c, [](char32_t value, const Range& r) { return value < r.first; });
  return found != begin && c <= std::prev(found)->last;
}

// This array overload lets callers pass a table without its size.
template <std::size_t N>
bool inRanges(const Range (&table)[N], char32_t c) {
  return inRanges(table, table + N, c);
}

// Format characters that break like controls (line and paragraph separators, direction marks,
// invisible operators, the byte order mark).
constexpr Range controlTable[] = {
    {0x0000, 0x0009}, {0x000B, 0x000C}, {0x000E, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD},
    {0x061C, 0x061C}, {0x180E, 0x180E}, {0x200B, 0x200B}, {0x200E, 0x200F}, {0x2028, 0x202E},
    {0x2060, 0x206F}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xE0000, 0xE001F}, {0xE0080, 0xE00FF},
};

// Nonspacing and enclosing marks of the common scripts, variation selectors, emoji modifiers,
// tag characters, ZWNJ and the kana voicing marks.
constexpr Range extendTable[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},
    {0x05C1, 0x05C2},   {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},
    {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC},   {0x06DF, 0x06E4},
    {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},   {0x0730, 0x074A},
    {0x0900, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},
    {0x094D, 0x094D},   {0x0951, 0x0957},   {0x0962, 0x0963},   {0x0981, 0x0981},
    {0x09BC, 0x09BC},   {0x09BE, 0x09BE},   {0x09C1, 0x09C4},   {0x09CD, 0x09CD},
    {0x09D7, 0x09D7},   {0x09E2, 0x09E3},   {0x0A01, 0x0A02},   {0x0A3C, 0x0A3C},
    {0x0A41, 0x0A51},   {0x0A70, 0x0A71},   {0x0A75, 0x0A75},   {0x0A81, 0x0A82},
    {0x0ABC, 0x0ABC},   {0x0AC1, 0x0AC8},   {0x0ACD, 0x0ACD},   {0x0AE2, 0x0AE3},
    {0x0B01, 0x0B01},   {0x0B3C, 0x0B3C},   {0x0B3E, 0x0B3F},   {0x0B41, 0x0B44},
    {0x0B4D, 0x0B4D},   {0x0B56, 0x0B57},   {0x0B82, 0x0B82},   {0x0BBE, 0x0BBE},
    {0x0BC0, 0x0BC0},   {0x0BCD, 0x0BCD},   {0x0BD7, 0x0BD7},   {0x0C00, 0x0C00},
    {0x0C3E, 0x0C40},   {0x0C46, 0x0C56},   {0x0CBC, 0x0CBC},   {0x0CBF, 0x0CBF},
    {0x0CC2, 0x0CC2},   {0x0CC6, 0x0CC6},   {0x0CCC, 0x0CCD},   {0x0CD5, 0x0CD6},
    {0x0D00, 0x0D01},   {0x0D3B, 0x0D3C},   {0x0D3E, 0x0D3E},   {0x0D41, 0x0D44},
    {0x0D4D, 0x0D4D},   {0x0D57, 0x0D57},   {0x0DCA, 0x0DCA},   {0x0DCF, 0x0DCF},
    {0x0DD2, 0x0DD6},   {0x0DDF, 0x0DDF},   {0x0E31, 0x0E31},   {0x0E34, 0x0E3A},
    {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},   {0x0EC8, 0x0ECE},
    {0x0F18, 0x0F19},   {0x0F35, 0x0F35},   {0x0F37, 0x0F37},   {0x0F39, 0x0F39},
    {0x0F71, 0x0F7E},   {0x0F80, 0x0F84},   {0x0F86, 0x0F87},   {0x0F8D, 0x0FBC},
    {0x102D, 0x1030},   {0x1032, 0x1037},   {0x1039, 0x103A},   {0x103D, 0x103E},
    {0x1058, 0x1059},   {0x135D, 0x135F},   {0x1712, 0x1714},   {0x17B4, 0x17B5},
    {0x17B7, 0x17BD},   {0x17C6, 0x17C6},   {0x17C9, 0x17D3},   {0x17DD, 0x17DD},
    {0x180B, 0x180D},   {0x180F, 0x180F},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x200C, 0x200C},   {0x20D0, 0x20F0},   {0x2CEF, 0x2CF1},   {0x2DE0, 0x2DFF},
    {0x302A, 0x302F},   {0x3099, 0x309A},   {0xA66F, 0xA672},   {0xA674, 0xA67D},
    {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},   {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F},   {0xFF9E, 0xFF9F},   {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F},
    {0xE0100, 0xE01EF},
};

// Spacing vowel signs of the Indic and South-East Asian scripts: they stay with their letter.
constexpr Range spacingMarkTable[] = {
    {0x0903, 0x0903}, {0x093B, 0x093B}, {0x093E, 0x0940}, {0x0949, 0x094C}, {0x094E, 0x094F},
    {0x0982, 0x0983}, {0x09BF, 0x09C0}, {0x09C7, 0x09C8}, {0x09CB, 0x09CC}, {0x0A03, 0x0A03},
    {0x0A3E, 0x0A40}, {0x0A83, 0x0A83}, {0x0ABE, 0x0AC0}, {0x0AC9, 0x0AC9}, {0x0ACB, 0x0ACC},
    {0x0B02, 0x0B03}, {0x0B40, 0x0B40}, {0x0B47, 0x0B48}, {0x0B4B, 0x0B4C}, {0x0BBF, 0x0BBF},
    {0x0BC1, 0x0BC2}, {0x0BC6, 0x0BC8}, {0x0BCA, 0x0BCC}, {0x0C01, 0x0C03}, {0x0C41, 0x0C44},
    {0x0C82, 0x0C83}, {0x0CBE, 0x0CBE}, {0x0CC0, 0x0CC1}, {0x0CC3, 0x0CC4}, {0x0CC7, 0x0CC8},
    {0x0CCA, 0x0CCB}, {0x0D02, 0x0D03}, {0x0D3F, 0x0D40}, {0x0D46, 0x0D48}, {0x0D4A, 0x0D4C},
    {0x0D82, 0x0D83}, {0x0DD0, 0x0DD1}, {0x0DD8, 0x0DDE}, {0x0DF2, 0x0DF3}, {0x0E33, 0x0E33},
    {0x0EB3, 0x0EB3}, {0x0F3E, 0x0F3F}, {0x0F7F, 0x0F7F}, {0x1031, 0x1031}, {0x103B, 0x103C},
    {0x1056, 0x1057}, {0x17B6, 0x17B6}, {0x17BE, 0x17C5}, {0x17C7, 0x17C8},
};

constexpr Range prependTable[] = {
    {0x0600, 0x0605}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891},
    {0x08E2, 0x08E2}, {0x0D4E, 0x0D4E}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
};

// Extended_Pictographic: what a ZWJ joins into one emoji.
constexpr Range pictographicTable[] = {
    {0x00A9, 0x00A9},   {0x00AE, 0x00AE},   {0x203C, 0x203C},   {0x2049, 0x2049},
    {0x2122, 0x2122},   {0x2139, 0x2139},   {0x2194, 0x2199},   {0x21A9, 0x21AA},
    {0x231A, 0x231B},   {0x2328, 0x2328},   {0x2388, 0x2388},   {0x23CF, 0x23CF},
    {0x23E9, 0x23F3},   {0x23F8, 0x23FA},   {0x24C2, 0x24C2},   {0x25AA, 0x25AB},
    {0x25B6, 0x25B6},   {0x25C0, 0x25C0},   {0x25FB, 0x25FE},   {0x2600, 0x2605},
    {0x2607, 0x2612},   {0x2614, 0x2685},   {0x2690, 0x2705},   {0x2708, 0x2712},
    {0x2714, 0x2714},   {0x2716, 0x2716},   {0x271D, 0x271D},   {0x2721, 0x2721},
    {0x2728, 0x2728},   {0x2733, 0x2734},   {0x2744, 0x2744},   {0x2747, 0x2747},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},
    {0x2763, 0x2767},   {0x2795, 0x2797},   {0x27A1, 0x27A1},   {0x27B0, 0x27B0},
    {0x27BF, 0x27BF},   {0x2934, 0x2935},   {0x2B05, 0x2B07},   {0x2B1B, 0x2B1C},
    {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x3030, 0x3030},   {0x303D, 0x303D},
    {0x3297, 0x3297},   {0x3299, 0x3299},   {0x1F000, 0x1F0FF}, {0x1F10D, 0x1F10F},
    {0x1F12F, 0x1F12F}, {0x1F16C, 0x1F171}, {0x1F17E, 0x1F17F}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F1AD, 0x1F1E5}, {0x1F201, 0x1F20F}, {0x1F21A, 0x1F21A},
    {0x1F22F, 0x1F22F}, {0x1F232, 0x1F23A}, {0x1F23C, 0x1F23F}, {0x1F249, 0x1F3FA},
    {0x1F400, 0x1F53D}, {0x1F546, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F774, 0x1F77F},
    {0x1F7D5, 0x1F7FF}, {0x1F80C, 0x1F80F}, {0x1F848, 0x1F84F}, {0x1F85A, 0x1F85F},
    {0x1F888, 0x1F88F}, {0x1F8AE, 0x1F8FF}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945},
    {0x1F947, 0x1FAFF}, {0x1FC00, 0x1FFFD},
};

// Each range must run forward (first ≤ last) and end strictly before the next one starts, so
// touching ranges such as {1,2},{2,3} fail.
template <std::size_t N>
constexpr bool sortedAndDisjoint(const Range (&table)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i].first > table[i].last) return false;
    if (i > 0 && table[i - 1].last >= table[i].first) return false;
  }
  return true;
}
static_assert(sortedAndDisjoint(controlTable) && sortedAndDisjoint(extendTable) &&
              sortedAndDisjoint(spacingMarkTable) && sortedAndDisjoint(prependTable) &&
              sortedAndDisjoint(pictographicTable));

// Single code points and fixed ranges are tested first, so a character in a fixed range never
// reaches the tables. The table tests then run in the order control, extend, spacing mark,
// prepend.
Kind kindOf(char32_t c) {
  if (c == U'\r') return Kind::cr;
  if (c == U'\n') return Kind::lf;
  if (c == 0x200D) return Kind::zwj;
  if (c >= 0x1F1E6 && c <= 0x1F1FF) return Kind::regionalIndicator;
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0xA960 && c <= 0xA97C)) return Kind::hangulL;
  if ((c >= 0x1160 && c <= 0x11A7) || (c >= 0xD7B0 && c <= 0xD7C6)) return Kind::hangulV;
  if ((c >= 0x11A8 && c <= 0x11FF) || (c >= 0xD7CB && c <= 0xD7FB)) return Kind::hangulT;
  if (c >= 0xAC00 && c <= 0xD7A3) {
    // Precomposed syllables come in blocks of 28, one per final consonant including none, and an
    // offset divisible by 28 has no final. U+AC00 (offset 0) gives LV, and U+AC01 (offset 1) gives
    // LVT.
    return (c - 0xAC00) % 28 == 0 ? Kind::hangulLV : Kind::hangulLVT;
  }
  if (inRanges(controlTable, c)) return Kind::control;
  if (inRanges(extendTable, c)) return Kind::extend;
  if (inRanges(spacingMarkTable, c)) return Kind::spacingMark;
  if (inRanges(prependTable, c)) return Kind::prepend;
  return Kind::other;
}

// Decodes one code point at `i` and moves past it; a byte that does not start a well-formed
// sequence becomes U+FFFD and is passed over alone.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  }
  // An unknown lead byte (a continuation byte, or 0xF8 and above), or a sequence cut off by the
  // end of the text, yields U+FFFD for that one byte.
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < length; ++k) {
    // A missing continuation byte consumes only the lead, so the following byte is decoded afresh.
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    value = value << 6 | (byte(i + k) & 0x3F);
  }
  // This rejects overlong forms, values past U+10FFFF and surrogates. For example, C0 80 decodes
  // to 0, which is below the two-byte minimum 0x80, so it becomes U+FFFD and only C0 is consumed.
  // The lone 80 then gives a second U+FFFD.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return value;
}

// CR, LF and controls break on both sides; the CR LF pair is settled before this is asked.
bool isControlLike(Kind kind) {
  return kind == Kind::cr || kind == Kind::lf || kind == Kind::control;
}

}  // namespace

std::size_t GraphemeClusters::count(std::string_view utf8) {
  std::size_t clusters = 0;
  // `previous` starts as other, but the first code point never consults it.
  Kind previous = Kind::other;
  bool first = true;
  // Regional indicators pair up from the start of a run: a break falls before every odd one.
  std::size_t regionalRun = 0;
  // An emoji followed only by extenders so far, and such a sequence ended by a ZWJ.
  bool inPictographicSequence = false;
  bool pictographicThenZwj = false;

  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = nextCodePoint(utf8, i);
    const Kind kind = kindOf(c);
    const bool pictographic = inRanges(pictographicTable, c);

    bool joins;
    // The rules are tried in order and the first that applies decides. So CR LF joins ahead of the
    // control rule, and extenders join ahead of the prepend, ZWJ and regional-indicator rules.
    if (first) {
      joins = false;
    } else if (previous == Kind::cr && kind == Kind::lf) {
      joins = true;
    } else if (isControlLike(previous) || isControlLike(kind)) {
      joins = false;
    } else if (previous == Kind::hangulL &&
               (kind == Kind::hangulL || kind == Kind::hangulV || kind == Kind::hangulLV ||
                kind == Kind::hangulLVT)) {
      joins = true;
    } else if ((previous == Kind::hangulLV || previous == Kind::hangulV) &&
               (kind == Kind::hangulV || kind == Kind::hangulT)) {
      joins = true;
    } else if ((previous == Kind::hangulLVT || previous == Kind::hangulT) &&
               kind == Kind::hangulT) {
      joins = true;
    } else if (kind == Kind::extend || kind == Kind::zwj || kind == Kind::spacingMark) {
      joins = true;
    } else if (previous == Kind::prepend) {
      joins = true;
    } else if (previous == Kind::zwj && pictographicThenZwj && pictographic) {
      joins = true;
    } else if (previous == Kind::regionalIndicator && kind == Kind::regionalIndicator) {
      // regionalRun counts the indicators before this one in the run, and an odd count means this
      // one completes a pair. With four indicators, the second (run 1) joins, the third (run 2)
      // breaks and the fourth (run 3) joins, giving two flags.
      joins = regionalRun % 2 == 1;
    } else {
      joins = false;
    }
    if (!joins) ++clusters;
    first = false;

    // State is updated after the decision, so it always describes the code points before the next
    // one.
    regionalRun = kind == Kind::regionalIndicator ? regionalRun + 1 : 0;
    // A new emoji opens a sequence, extenders keep it open, and a ZWJ after it hands over to
    // pictographicThenZwj. Anything else, including a second ZWJ, closes both.
    if (pictographic) {
      inPictographicSequence = true;
      pictographicThenZwj = false;
    } else if (kind == Kind::extend && inPictographicSequence) {
      // still the same emoji
    } else if (kind == Kind::zwj && inPictographicSequence) {
      inPictographicSequence = false;
      pictographicThenZwj = true;
    } else {
      inPictographicSequence = false;
      pictographicThenZwj = false;
    }
    previous = kind;
  }
  // Empty text gives zero, because the loop never runs.
  return clusters;
}

}  // namespace orvessa

/*
 * Tests PictureSizeLimit in four ways: parsing "WxH" text, comparing a parsed SPS against the
 * limit by macroblock area, finding a refused SPS either in a record's own parameter set or among
 * the NAL units a decoder would take (AVCC or Annex B), and reading the limit from preferences
 * with a fallback to the 4096x2304 default. The avcc and spsOf helpers build the inputs from
 * hand-made H.264 units.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "HandMadeH264.h"
#include "control/PreferenceKeys.h"
#include "packets/H264FrameRecord.h"
#include "playback/PictureSizeLimit.h"
#include "support/DiagLogCapture.h"
#include "support/MemoryPreferenceStore.h"

namespace {

using orvessa::ByteView;
using orvessa::Bytes;
using orvessa::PictureSizeLimit;
using orvessa::test::handMadeSPS;

// Each unit gets a 4-byte big-endian length prefix, so a 3-byte unit becomes 00 00 00 03 followed
// by its bytes; an empty list gives empty Bytes.
Bytes avcc(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& unit : units) {
    const auto n = static_cast<std::uint32_t>(unit.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

Bytes spsOf(std::uint32_t width, std::uint32_t height) {
  // The division truncates, so sizes are in whole 16-pixel macroblocks: spsOf(1920, 1088) codes
  // 120 by 68, and a height that is not a multiple of 16 is rounded down.
  return handMadeSPS({.widthInMacroblocks = width / 16, .heightInMapUnits = height / 16});
}

TEST(PictureSizeLimitTest, ReadsWidthByHeightAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> limit;
  };
  // Spaces, "×" and a capital "X" are accepted as separators; a zero side, a missing side, a side
  // as large as 40000, stray letters, a sign and empty text all give no limit.
  const std::vector<Case> cases = {
      {"4096x2304", std::pair{4096u, 2304u}}, {" 1920 × 1080 ", std::pair{1920u, 1080u}},
      {"7680X4320", std::pair{7680u, 4320u}}, {"0x1080", std::nullopt},
      {"4096", std::nullopt},                 {"x", std::nullopt},
      {"40000x10", std::nullopt},             {"12a x 3", std::nullopt},
      {"-1x5", std::nullopt},                 {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto limit = PictureSizeLimit::parse(c.text);
    ASSERT_EQ(limit.has_value(), c.limit.has_value());
    if (limit) {
      EXPECT_EQ(limit->maxWidth, c.limit->first);
      EXPECT_EQ(limit->maxHeight, c.limit->second);
    }
  }
}

TEST(PictureSizeLimitTest, AllowsByAreaInWholeMacroblocks) {
  const PictureSizeLimit defaults;
  const auto allows = [](const PictureSizeLimit& limit, std::uint32_t w, std::uint32_t h) {
    return limit.allows(*orvessa::H264SequenceParameterSet::parse(spsOf(w, h)));
  };
  EXPECT_TRUE(allows(defaults, 4096, 2304));
  EXPECT_TRUE(allows(defaults, 2304, 4096)) << "a portrait screen of the same size";
  EXPECT_TRUE(allows(defaults, 1920, 1088));
  // 2320 lines are 145 macroblock rows against the default's 144, so one row more than 4096x2304
  // is refused.
  EXPECT_FALSE(allows(defaults, 4096, 2320));
  EXPECT_FALSE(allows(defaults, 8192, 8192));
  EXPECT_FALSE(allows(defaults, 16240, 16240));
  // Counted in whole macroblocks, 1080 lines take 68 rows, the same as 1088, so the coded picture
  // fits.
  EXPECT_TRUE(allows(PictureSizeLimit{1920, 1080}, 1920, 1088))
      << "1080p is coded as 1088 lines";
}

TEST(PictureSizeLimitTest, FindsAnOversizeSPSWhereverTheDecoderWouldTakeIt) {
  const PictureSizeLimit limit;
  const Bytes small = spsOf(640, 368);
  const Bytes huge = spsOf(16240, 16240);
  const Bytes pps = orvessa::test::handMadePPS();
  const Bytes slice = orvessa::test::handMadeIDRSlice(16);

  EXPECT_FALSE(limit.firstRefusedSPS(ByteView(small), avcc({slice})));
  // The result holds the refused SPS itself, here with its coded width of 16240.
  EXPECT_EQ(limit.firstRefusedSPS(ByteView(huge), avcc({slice}))->codedWidth, 16240u);
  // A small SPS in the record and a huge one among the NAL units: the decoder would take both.
  EXPECT_TRUE(limit.firstRefusedSPS(ByteView(small), avcc({huge, pps, slice})));
  EXPECT_TRUE(limit.firstRefusedSPS(std::nullopt, avcc({huge, pps, slice})));
  Bytes annexB{0, 0, 0, 1};
  annexB.insert(annexB.end(), huge.begin(), huge.end());
  annexB.insert(annexB.end(), {0, 0, 0, 1});
  annexB.insert(annexB.end(), slice.begin(), slice.end());
  EXPECT_TRUE(limit.firstRefusedSPS(std::nullopt, annexB));
  // Unreadable sets are left to the decoder's own ceiling.
  EXPECT_FALSE(limit.firstRefusedSPS(ByteView(Bytes{0x67, 1}), avcc({slice})));
}

TEST(PictureSizeLimitTest, ComesFromThePreferenceAndFallsBackToTheDefaultWhenUnreadable) {
  orvessa::test::MemoryPreferenceStore preferences;
  // With nothing stored under the key, the default text is returned.
  EXPECT_EQ(PictureSizeLimit::fromPreferences(&preferences).text(), "4096x2304");
  preferences.writeText(orvessa::PreferenceKeys::maxPictureSize, "7680x4320");
  EXPECT_EQ(PictureSizeLimit::fromPreferences(&preferences).text(), "7680x4320");
  // The capture starts just before the unreadable value, so the fallback message checked below
  // comes from that read.
  orvessa::test::DiagLogCapture log;
  preferences.writeText(orvessa::PreferenceKeys::maxPictureSize, "huge");
  EXPECT_EQ(PictureSizeLimit::fromPreferences(&preferences).text(), "4096x2304");
  EXPECT_TRUE(log.contains("影像尺寸上限設定無法解讀（orvessa.video.maxPictureSize），改用預設 4096x2304"));
}

}  // namespace

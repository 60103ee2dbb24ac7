/*
 * Checks that H264SequenceParameterSet::parse reads picture size, cropping and frame-number rules
 * from SPS units. Some SPS units are hand-written bit by bit and some come from ffmpeg encodes.
 * Each test builds bytes, parses them and compares the fields read. Anything short of a whole,
 * well-formed SPS must parse to nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "H264TestClip.h"
#include "HandMadeH264.h"
#include "playback/H264SequenceParameterSet.h"
#include "support/TempDir.h"

namespace {

using orvessa::Bytes;
using orvessa::H264SequenceParameterSet;
using orvessa::test::handMadeSPS;
using orvessa::test::HandMadeSPSFields;

// The coded sizes are the full macroblock grid, and width and height are what is left after
// cropping.
struct SizeCase {
  std::string name;
  HandMadeSPSFields fields;
  std::uint64_t codedWidth, codedHeight, width, height;
  std::uint32_t log2MaxFrameNum;
  bool gapsAllowed;
};

// Each case traces through the SPS arithmetic. 68 map units give 68×16 = 1088 rows, and cropBottom
// 4 removes 4×2 = 8 rows to leave 1080. 1015 macroblocks give 16240. With field coding, 34 map
// units are doubled to 68 rows, giving 1088. log2MaxFrameNumMinus4 = 4 reads back as 8. A
// cropRight of 40 removes 80 columns from a 64-wide picture, so the width stays 64.
TEST(H264SequenceParameterSetTest, ReadsTheDeclaredPictureSizeAndFrameNumberRules) {
  const std::vector<SizeCase> cases = {
      {"small baseline", {.widthInMacroblocks = 4, .heightInMapUnits = 3}, 64, 48, 64, 48, 4,
       false},
      {"1080p cropped from 1088",
       {.widthInMacroblocks = 120, .heightInMapUnits = 68, .cropBottom = 4}, 1920, 1088, 1920,
       1080, 4, false},
      {"16240 square, as a stranger declares it",
       {.widthInMacroblocks = 1015, .heightInMapUnits = 1015}, 16240, 16240, 16240, 16240, 4,
       false},
      {"field coding doubles the map units",
       {.widthInMacroblocks = 120, .heightInMapUnits = 34, .frameMacroblocksOnly = false}, 1920,
       1088, 1920, 1088, 4, false},
      {"high profile with scaling lists before the size",
       {.widthInMacroblocks = 80,
        .heightInMapUnits = 45,
        .profile = 100,
        .scalingMatrix = true,
        .log2MaxFrameNumMinus4 = 4,
        .gapsAllowed = true},
       1280, 720, 1280, 720, 8, true},
      {"a crop larger than the picture is not honoured",
       {.widthInMacroblocks = 4, .heightInMapUnits = 3, .cropRight = 40}, 64, 48, 64, 48, 4,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // handMadeSPS returns the whole NAL unit, header byte included, which is the form parse takes.
    const auto sps = H264SequenceParameterSet::parse(handMadeSPS(c.fields));
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->codedWidth, c.codedWidth);
    EXPECT_EQ(sps->codedHeight, c.codedHeight);
    EXPECT_EQ(sps->width, c.width);
    EXPECT_EQ(sps->height, c.height);
    EXPECT_EQ(sps->log2MaxFrameNum, c.log2MaxFrameNum);
    EXPECT_EQ(sps->gapsInFrameNumAllowed, c.gapsAllowed);
  }
}

TEST(H264SequenceParameterSetTest, ReadsWhatAnEncoderWritesInEveryProfileWeMeet) {
  orvessa::test::TempDir folder;
  struct EncoderCase {
    std::string options;
    int width, height;
  };
  // Widths and heights that are not multiples of 16 exercise the crop: 360 is coded as 368 rows
  // and 180 as 192.
  const std::vector<EncoderCase> cases = {
      {"-profile:v baseline", 640, 360},
      {"-profile:v high", 1280, 720},
      {"-profile:v high -x264-params cqm=jvt", 320, 180},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const auto frames = orvessa::test::makeH264TestClip(
        orvessa::test::twoColourSource("red", "blue", c.width, c.height), 1, 1,
        folder / "clip.h264", c.options);
    ASSERT_FALSE(frames.empty());
    // A one-frame clip is a single keyframe, so its first access unit carries the SPS.
    const auto sps = H264SequenceParameterSet::parse(*frames[0].sps());
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->width, static_cast<std::uint64_t>(c.width));
    EXPECT_EQ(sps->height, static_cast<std::uint64_t>(c.height));
    // Whatever the display size, the coded grid is whole 16×16 macroblocks.
    EXPECT_EQ(sps->codedWidth % 16, 0u);
    EXPECT_EQ(sps->codedHeight % 16, 0u);
  }
}

TEST(H264SequenceParameterSetTest, AnythingButAWholeSPSReadsAsNothing) {
  const Bytes sps = handMadeSPS({.widthInMacroblocks = 120, .heightInMapUnits = 68});
  Bytes pps = orvessa::test::handMadePPS();
  // Five bytes hold only the header, profile, constraint and level bytes and the first Exp-Golomb
  // bits, so the size fields are never reached.
  Bytes truncated(sps.begin(), sps.begin() + 5);
  Bytes notAnSPS = sps;
  // Changing only the header byte turns the NAL type from 7 into 8, so the body is well-formed but
  // the header no longer marks an SPS.
  notAnSPS[0] = 0x68;
  EXPECT_FALSE(H264SequenceParameterSet::parse(truncated));
  EXPECT_FALSE(H264SequenceParameterSet::parse(notAnSPS));
  EXPECT_FALSE(H264SequenceParameterSet::parse(pps));
  EXPECT_FALSE(H264SequenceParameterSet::parse(Bytes{}));
  EXPECT_FALSE(H264SequenceParameterSet::parse(Bytes{0x67}));
  // 33 leading zero bits: no Exp-Golomb code of ours is that long.
  EXPECT_FALSE(H264SequenceParameterSet::parse(Bytes{0x67, 66, 0, 51, 0, 0, 0, 0, 0, 0x80}));
}

}  // namespace

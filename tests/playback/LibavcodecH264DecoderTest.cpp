/*
 * Drives LibavcodecH264Decoder with ffmpeg-encoded two-colour clips, fed frame by frame the way
 * the pipeline feeds records. The fixture gathers every output picture and counts errors reported
 * through onDecodeError, then counts session-ready log lines. The tests check four things: decoded
 * colours, the order start must come in, keyframe recovery after damage or stop, and when a
 * session is rebuilt. They also check the size ceiling that refuses large pictures.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "H264TestClip.h"
#include "playback/LibavcodecH264Decoder.h"
#include "support/DiagLogCapture.h"
#include "support/TempDir.h"

namespace {

using orvessa::ByteView;
using orvessa::Bytes;
using orvessa::DecodedPicture;
using orvessa::H264Decoder;
using orvessa::LibavcodecH264Decoder;
using orvessa::VideoImage;
using orvessa::test::H264TestFrame;

// Prefix of the log line written when a session is built; the full line adds the SPS and PPS byte
// sizes. Counting lines that begin with it counts sessions.
const std::string softwareReady = "H.264 軟體解碼器就緒（";

std::optional<ByteView> view(const std::optional<Bytes>& bytes) {
  return bytes ? std::optional<ByteView>(*bytes) : std::nullopt;
}

// Colour within the rounding of limited-range YCbCr 4:2:0 and back.
void expectColourNear(const VideoImage::Pixel& pixel, int r, int g, int b) {
  // Allows for rounding through limited-range YCbCr and chroma subsampling; alpha is always
  // opaque.
  constexpr int tolerance = 12;
  EXPECT_NEAR(pixel.r, r, tolerance);
  EXPECT_NEAR(pixel.g, g, tolerance);
  EXPECT_NEAR(pixel.b, b, tolerance);
  EXPECT_EQ(pixel.a, 255);
}

// Each test gets a fresh temporary folder, log capture and decoder, so counts start at zero.
struct LibavcodecH264DecoderTest : ::testing::Test {
  orvessa::test::TempDir folder;
  orvessa::test::DiagLogCapture log;
  LibavcodecH264Decoder decoder;
  std::vector<orvessa::VideoImageRef> pictures;
  int errors = 0;

  void SetUp() override {
    decoder.onDecodeError = [this] { ++errors; };
  }

  void start() {
    decoder.start([this](const DecodedPicture& picture) {
      pictures.push_back(H264Decoder::makeVideoImage(picture));
    });
  }

  std::vector<H264TestFrame> clip(const std::string& left, const std::string& right, int width,
                                  int height, int frames = 6, int gop = 3) {
    return orvessa::test::makeH264TestClip(
        orvessa::test::twoColourSource(left, right, width, height), frames, gop,
        folder / ("clip-" + std::to_string(width) + "x" + std::to_string(height) + ".h264"));
  }

  // As the pipeline feeds it: the record's payload, with the header's parameter sets.
  void feed(const H264TestFrame& frame) {
    // avcc() drops the parameter sets from the data, and they are passed on their own as a record
    // header carries them.
    const Bytes payload = frame.avcc();
    decoder.decode(payload, frame.key, view(frame.sps()), view(frame.pps()));
  }
};

TEST_F(LibavcodecH264DecoderTest, KeyframeLedStreamDecodesToTheTestPatternColours) {
  struct Case {
    std::string left, right;
    int l[3], r[3];
  };
  const std::vector<Case> cases = {
      {"red", "blue", {255, 0, 0}, {0, 0, 255}},
      {"0x20C040", "white", {0x20, 0xC0, 0x40}, {255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left + "|" + c.right);
    pictures.clear();
    start();
    // With the defaults of 6 frames and a gop of 3, frames 0 and 3 are keyframes.
    const auto frames = clip(c.left, c.right, 64, 48);
    ASSERT_TRUE(frames.front().key);
    for (const auto& frame : frames) feed(frame);
    EXPECT_EQ(errors, 0);
    // Each decode call of a clean stream is expected to yield its picture at once, with no frames
    // held back.
    ASSERT_EQ(pictures.size(), frames.size()) << "one picture out of every decode call";
    for (const auto& picture : pictures) {
      ASSERT_TRUE(picture);
      ASSERT_EQ(picture->width(), 64);
      ASSERT_EQ(picture->height(), 48);
      // Away from the seam, where chroma subsampling blends the halves.
      expectColourNear(picture->pixel(8, 24), c.l[0], c.l[1], c.l[2]);
      expectColourNear(picture->pixel(56, 24), c.r[0], c.r[1], c.r[2]);
    }
  }
}

TEST_F(LibavcodecH264DecoderTest, NothingHappensBeforeStartOrWithEmptyData) {
  const auto frames = clip("red", "blue", 64, 48);
  // Fed before start, so nothing is decoded.
  feed(frames.front());
  start();
  // Empty data, even marked as a keyframe with valid sets, builds no session.
  decoder.decode(ByteView{}, true, view(frames.front().sps()), view(frames.front().pps()));
  EXPECT_EQ(errors, 0);
  EXPECT_TRUE(pictures.empty());
  EXPECT_FALSE(decoder.hasSession());
}

TEST_F(LibavcodecH264DecoderTest, InterFrameBeforeAnyKeyframeReportsAnErrorAndNoPicture) {
  start();
  const auto frames = clip("red", "blue", 64, 48);
  ASSERT_FALSE(frames[1].key);
  feed(frames[1]);
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(pictures.empty());
}

TEST_F(LibavcodecH264DecoderTest, ParameterSetsAreFoundInsideTheFrameData) {
  const auto frames = clip("red", "blue", 64, 48);
  const H264TestFrame& key = frames.front();
  // Each NAL unit gets a 4-byte start code, the way an Annex-B sender writes it.
  Bytes annexB;
  for (const auto& nal : key.nalUnits) {
    annexB.insert(annexB.end(), {0, 0, 0, 1});
    annexB.insert(annexB.end(), nal.begin(), nal.end());
  }
  struct Case {
    const char* name;
    Bytes data;
  };
  // AVCC with the sets among its NAL units, and a sender that left the start codes in: libavcodec
  // takes the frame either way once the sets are found.
  const std::vector<Case> cases = {{"avcc", key.avcc(true)}, {"annex-b", annexB}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    pictures.clear();
    decoder.decode(c.data, true, std::nullopt, std::nullopt);
    EXPECT_TRUE(decoder.hasSession());
    EXPECT_EQ(errors, 0);
    ASSERT_EQ(pictures.size(), 1u);
    expectColourNear(pictures[0]->pixel(8, 24), 255, 0, 0);
  }
  // The count is 2 even though both cases carry the same sets, because start is called again for
  // each case and a fresh session is built each time.
  EXPECT_EQ(log.count(softwareReady + "SPS " + std::to_string(key.sps()->size()) + "B / PPS " +
                      std::to_string(key.pps()->size()) + "B）"),
            2u);
}

TEST_F(LibavcodecH264DecoderTest, SameParameterSetsKeepTheSessionNewOnesRebuildIt) {
  start();
  const auto small = clip("red", "blue", 64, 48);
  const auto large = clip("green", "yellow", 128, 96);
  // Frames 0 and 3 are keyframes carrying identical sets, and the test expects only one ready line
  // from them.
  for (const auto& frame : small) feed(frame);  // two keyframes with the same sets
  EXPECT_EQ(log.count(softwareReady + "SPS " + std::to_string(small[0].sps()->size()) +
                      "B / PPS " + std::to_string(small[0].pps()->size()) + "B）"),
            1u);
  for (const auto& frame : large) feed(frame);
  EXPECT_EQ(errors, 0);
  ASSERT_EQ(pictures.size(), small.size() + large.size());
  EXPECT_EQ(pictures.back()->width(), 128);
  EXPECT_EQ(pictures.back()->height(), 96);
  std::size_t readyLines = 0;
  // rfind with position 0 matches only at the start of the line, so this is a prefix test.
  for (const auto& line : log.messages()) readyLines += line.rfind(softwareReady, 0) == 0;
  EXPECT_EQ(readyLines, 2u);
}

TEST_F(LibavcodecH264DecoderTest, AfterStopTheNextKeyframeRebuildsWithTheSameSets) {
  const auto frames = clip("red", "blue", 64, 48);
  start();
  feed(frames[0]);
  decoder.stop();
  EXPECT_FALSE(decoder.hasSession());
  start();
  // After stop and start, an inter frame has no reference to decode from, so it counts one error.
  feed(frames[1]);  // an inter frame: the old session is gone
  EXPECT_EQ(errors, 1);
  // Frame 3 is a keyframe, and its sets match the ones from before the stop, yet the test expects
  // a second ready line.
  feed(frames[3]);  // the next keyframe, same sets as before the stop
  EXPECT_TRUE(decoder.hasSession());
  EXPECT_EQ(pictures.size(), 2u);
  std::size_t readyLines = 0;
  for (const auto& line : log.messages()) readyLines += line.rfind(softwareReady, 0) == 0;
  EXPECT_EQ(readyLines, 2u);
}

TEST_F(LibavcodecH264DecoderTest, DamagedFramesAreReportedAndTheNextKeyframeRecovers) {
  // Seven frames with a gop of 3 put keyframes at 0, 3 and 6.
  const auto frames = clip("red", "blue", 64, 48, 7, 3);
  start();
  feed(frames[0]);
  feed(frames[1]);
  ASSERT_EQ(pictures.size(), 2u);

  // A length prefix that runs past the end, and a slice whose bytes are noise.
  Bytes truncated = frames[2].avcc();
  // Cutting the data to half plus one byte leaves the 4-byte length claiming more than remains.
  truncated.resize(truncated.size() / 2 + 1);
  Bytes noise = frames[2].avcc();
  // Starting at index 5 keeps the 4-byte length and the NAL header byte intact, so only the slice
  // body is noise.
  for (std::size_t i = 5; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (const Bytes& damaged : {truncated, noise}) {
    const int before = errors;
    const std::size_t picturesBefore = pictures.size();
    decoder.decode(damaged, false, std::nullopt, std::nullopt);
    EXPECT_EQ(errors, before + 1);
    EXPECT_EQ(pictures.size(), picturesBefore);
  }

  const int errorsBefore = errors;
  // Damage is not expected to outlast the next keyframe, and frame 4 then decodes from it.
  feed(frames[3]);  // keyframe
  feed(frames[4]);
  EXPECT_EQ(errors, errorsBefore);
  ASSERT_EQ(pictures.size(), 4u);
  expectColourNear(pictures.back()->pixel(8, 24), 255, 0, 0);
}

TEST_F(LibavcodecH264DecoderTest, RejectedParameterSetsLeaveNoSession) {
  start();
  const auto frames = clip("red", "blue", 64, 48);
  // The SPS is only a header byte and a profile byte, so libavcodec cannot build from it. The log
  // line reports its 2-byte size.
  const Bytes badSPS = {0x67, 0x42};
  decoder.decode(frames[0].avcc(), true, ByteView(badSPS), view(frames[0].pps()));
  EXPECT_FALSE(decoder.hasSession());
  EXPECT_TRUE(log.mentions("H.264 參數集建立失敗: "));
  EXPECT_TRUE(log.mentions("（SPS 2B / PPS " + std::to_string(frames[0].pps()->size()) + "B）"));
  EXPECT_EQ(errors, 1);
  feed(frames[1]);
  // With no session built, the next inter frame is another error.
  EXPECT_EQ(errors, 2);
}

}  // namespace

namespace {

// The floor under the pipeline's own check of each keyframe: whatever SPS reaches libavcodec, it
// refuses a larger picture before allocating it.
TEST_F(LibavcodecH264DecoderTest, PicturesLargerThanTheDecodersCeilingAreRefused) {
  const auto frames = clip("red", "blue", 64, 48, 3, 3);
  // 32×32 = 1024 coded pixels is below the clip's 64×48 = 3072.
  LibavcodecH264Decoder limited({.allowHardware = false, .maxCodedPixels = 32 * 32});
  int limitedErrors = 0;
  int limitedPictures = 0;
  limited.onDecodeError = [&limitedErrors] { ++limitedErrors; };
  limited.start([&limitedPictures](const DecodedPicture&) { ++limitedPictures; });
  for (const auto& frame : frames) {
    limited.decode(frame.avcc(), frame.key, view(frame.sps()), view(frame.pps()));
  }
  EXPECT_EQ(limitedPictures, 0);
  // The three frames are one keyframe and two inter frames, and each is refused, so there are
  // three errors.
  EXPECT_EQ(limitedErrors, 3);

  // Raised by its owner, the same stream decodes.
  limited.limitPictureSize(64 * 48);
  // start is called again before the stream is fed a second time.
  limited.start([&limitedPictures](const DecodedPicture&) { ++limitedPictures; });
  for (const auto& frame : frames) {
    limited.decode(frame.avcc(), frame.key, view(frame.sps()), view(frame.pps()));
  }
  EXPECT_EQ(limitedPictures, 3);
}

}  // namespace

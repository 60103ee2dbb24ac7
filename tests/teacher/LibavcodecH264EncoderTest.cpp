/*
 * Tests the libx264 encoder through its public path: bad settings are refused with a readable
 * error, and pictures come out one for one, with keyframes only at the first picture and where
 * forced. A picture whose size differs from the opened size is refused. The middle test chains
 * encoder, FrameRecordWriter, H264FrameRecord::unpack and a fresh decoder to show that a forced
 * keyframe decodes with nothing before it.
 */
#include "teacher/LibavcodecH264Encoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "packets/H264FrameRecord.h"
#include "playback/LibavcodecH264Decoder.h"
#include "teacher/FrameRecordWriter.h"

namespace {

using namespace orvessa;

constexpr int width = 64;
constexpr int height = 48;

// A grey picture with a bright square that moves one step per picture.
struct MovingSquare {
  // The luma plane is full size; the 4:2:0 chroma is a quarter size and filled with neutral 128,
  // and one vector serves as both U and V.
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(width * height);
  std::vector<std::uint8_t> chroma = std::vector<std::uint8_t>(width * height / 4, 128);

  YuvPicture picture(int step) {
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        // The 16x16 square spans rows 8 to 23 and starts at column step*2, so step 5 covers
        // columns 10 to 25 and step 9 covers 18 to 33, which stays inside the 64 columns.
        const bool inSquare = col >= step * 2 && col < step * 2 + 16 && row >= 8 && row < 24;
        y[row * width + col] = inSquare ? 220 : 90;
      }
    }
    YuvPicture p;
    p.width = width;
    p.height = height;
    // The planes point into this object's vectors, so each returned picture is valid only while
    // the scene lives, and the next picture() call overwrites its luma.
    p.planes = {y.data(), chroma.data(), chroma.data()};
    p.strides = {width, width / 2, width / 2};
    return p;
  }
};

LibavcodecH264Encoder::Settings settingsOf(int w, int h) {
  LibavcodecH264Encoder::Settings settings;
  settings.width = w;
  settings.height = h;
  settings.fps = 30;
  // Ten seconds at 30 fps is 300 pictures, so within the 10 pictures encoded here the schedule
  // adds no keyframe after the first.
  settings.keyframeIntervalSeconds = 10;
  settings.maxMegabitsPerSecond = 1;
  return settings;
}

TEST(LibavcodecH264EncoderTest, RefusesWhatItCannotEncodeAndSaysWhy) {
  struct Case {
    int width, height;
    double fps;
    const char* message;
  };
  const Case cases[] = {
      {63, 48, 30, "cannot encode a picture of 63x48 (both sides must be even and at least 16)"},
      {64, 8, 30, "cannot encode a picture of 64x8"},
      {64, 48, 0, "must be positive"},
  };
  for (const auto& c : cases) {
    auto settings = settingsOf(c.width, c.height);
    settings.fps = c.fps;
    std::string error;
    // The error is matched as a substring, so each case names only the part that must appear.
    EXPECT_EQ(LibavcodecH264Encoder::open(settings, error), nullptr);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Every picture comes out at once; the first and every forced one is an IDR picture with its
// parameter sets, which a decoder that saw nothing before it decodes.
TEST(LibavcodecH264EncoderTest, EachPictureComesOutAtOnceAndAForcedKeyframeStandsAlone) {
  std::string error;
  auto encoder = LibavcodecH264Encoder::open(settingsOf(width, height), error);
  ASSERT_TRUE(encoder) << error;
  EXPECT_NE(encoder->description().find("libx264 64x48 at 30 fps"), std::string::npos);
  MovingSquare scene;
  FrameRecordWriter writer;
  std::vector<VideoFrameRecord> records;
  constexpr int forcedAt = 5;
  for (int step = 0; step < 10; ++step) {
    auto unit = encoder->encode(scene.picture(step), step == forcedAt);
    ASSERT_TRUE(unit) << "picture " << step;
    EXPECT_EQ(unit->isKeyframe(), step == 0 || step == forcedAt) << "picture " << step;
    if (unit->isKeyframe()) {
      EXPECT_TRUE(unit->lastOfType(H264AccessUnit::nalTypeSPS)) << "picture " << step;
      EXPECT_TRUE(unit->lastOfType(H264AccessUnit::nalTypePPS)) << "picture " << step;
    }
    auto record = writer.record(*unit);
    ASSERT_TRUE(record);
    records.push_back(std::move(*record));
  }

  // A student that joins at the forced keyframe.
  LibavcodecH264Decoder decoder(LibavcodecH264Decoder::Options{1, false, 0});
  int decoded = 0;
  int errors = 0;
  decoder.onDecodeError = [&] { ++errors; };
  decoder.start([&](const DecodedPicture& picture) {
    EXPECT_EQ(picture.width(), width);
    EXPECT_EQ(picture.height(), height);
    ++decoded;
  });
  // Decoding starts at the forced keyframe, so the decoder sees no earlier picture; records 5 to 9
  // must all decode, giving 10 - 5 = 5 pictures.
  for (std::size_t i = forcedAt; i < records.size(); ++i) {
    const auto frame = H264FrameRecord::unpack(records[i].fzhv);
    ASSERT_TRUE(frame);
    std::optional<ByteView> sps, pps;
    if (frame->sps) sps = ByteView(*frame->sps);
    if (frame->pps) pps = ByteView(*frame->pps);
    // Parameter sets are passed beside the Annex B data only when the record carries them, which
    // here is only the keyframe.
    decoder.decode(frame->annexB, frame->key, sps, pps);
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(decoded, 10 - forcedAt);
}

TEST(LibavcodecH264EncoderTest, APictureOfAnotherSizeIsRefusedNotEncoded) {
  std::string error;
  auto encoder = LibavcodecH264Encoder::open(settingsOf(width, height), error);
  ASSERT_TRUE(encoder) << error;
  MovingSquare scene;
  auto picture = scene.picture(0);
  // Only the declared width changes while the planes and strides stay those of 64x48; the refusal
  // must leave the encoder usable, as the next correctly sized picture shows.
  picture.width = 32;
  EXPECT_FALSE(encoder->encode(picture, false));
  EXPECT_TRUE(encoder->encode(scene.picture(1), false));
}

}  // namespace

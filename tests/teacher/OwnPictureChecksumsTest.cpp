// The teacher's checksum of its own picture lets a student count the damaged pictures it shows:
// equal for every picture of an undamaged stream, different for pictures decoded over a lost
// reference frame, which is what the student's lost-reference check keeps off the screen.

#include "teacher/OwnPictureChecksums.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "control/PreferenceKeys.h"
#include "packets/H264SendTimeSEI.h"
#include "playback/StudentVideoPipeline.h"
#include "runtime/ManualScheduler.h"
#include "support/MemoryPreferenceStore.h"
#include "teacher/FrameRecordWriter.h"
#include "teacher/LibavcodecH264Encoder.h"

namespace {

using namespace orvessa;

constexpr int width = 64;
constexpr int height = 48;
constexpr int pictures = 24;
constexpr int lostPicture = 6;  // an inter frame, which the pictures after it refer to

// A textured background with a bright square that moves two pixels per picture: a picture
// decoded without its predecessor differs from the teacher's.
std::vector<VideoFrameRecord> checkedStream() {
  LibavcodecH264Encoder::Settings settings;
  settings.width = width;
  settings.height = height;
  settings.keyframeIntervalSeconds = 10;
  std::string error;
  auto encoder = LibavcodecH264Encoder::open(settings, error);
  EXPECT_TRUE(encoder) << error;
  if (!encoder) return {};
  std::vector<std::uint8_t> y(width * height);
  std::vector<std::uint8_t> chroma(width * height / 4, 128);
  FrameRecordWriter writer;
  OwnPictureChecksums ownPictures;
  std::vector<VideoFrameRecord> records;
  for (int step = 0; step < pictures; ++step) {
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        const bool inSquare = col >= step * 2 && col < step * 2 + 16 && row >= 8 && row < 24;
        y[row * width + col] = inSquare ? 230 : static_cast<std::uint8_t>(60 + (row * 7 + col * 3) % 64);
      }
    }
    YuvPicture picture;
    picture.width = width;
    picture.height = height;
    picture.planes = {y.data(), chroma.data(), chroma.data()};
    picture.strides = {width, width / 2, width / 2};
    auto unit = encoder->encode(picture, false);
    auto record = unit ? writer.record(*unit) : std::nullopt;
    if (!record) continue;
    record->pictureChecksum = ownPictures.of(*record);
    EXPECT_TRUE(record->pictureChecksum) << "picture " << step;
    records.push_back(std::move(*record));
  }
  return records;
}

TEST(OwnPictureChecksumsTest, StudentsCountDamagedPicturesOnlyWhenTheyDecodePastALostReference) {
  const auto records = checkedStream();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(pictures));
  ASSERT_TRUE(records[0].isKeyframe);
  ASSERT_FALSE(records[lostPicture].isKeyframe);
  struct Case {
    const char* name;
    bool loseAFrame;
    bool decodePastLostReference;
    bool showsDamage;
  };
  const Case cases[] = {
      {"whole stream", false, false, false},
      {"a frame lost, checked", true, false, false},
      {"a frame lost, decoded on", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualScheduler scheduler;
    auto preferences = std::make_shared<test::MemoryPreferenceStore>();
    if (c.decodePastLostReference) {
      preferences->writeFlag(PreferenceKeys::decodePastLostReference, true);
    }
    auto pipeline = StudentVideoPipeline::create(scheduler, preferences);
    int shown = 0;
    pipeline->init([] { return 1; }, nullptr, [&](VideoImageRef, std::uint64_t) { ++shown; });
    pipeline->startUnicast();
    for (int i = 0; i < pictures; ++i) {
      if (c.loseAFrame && i == lostPicture) continue;
      pipeline->ingestFrame(H264SendTimeSEI::stamp(records[i].fzhv, 1, records[i].pictureChecksum),
                            0);
      scheduler.runUntilIdle();
    }
    const auto statistics = pipeline->statistics();
    EXPECT_EQ(statistics.picturesMatched + statistics.picturesDamaged,
              static_cast<std::uint64_t>(shown));
    if (c.showsDamage) {
      EXPECT_GT(statistics.picturesDamaged, 0u);
      EXPECT_EQ(statistics.framesDroppedLostReference, 0u);
    } else {
      EXPECT_EQ(statistics.picturesDamaged, 0u);
      EXPECT_EQ(statistics.picturesMatched,
                static_cast<std::uint64_t>(c.loseAFrame ? lostPicture : pictures));
    }
    pipeline->stop();
    scheduler.runUntilIdle();
  }
}

// A teacher that does not check its pictures sends none: nothing is judged, nothing computed.
TEST(OwnPictureChecksumsTest, FramesWithoutChecksumsAreNotJudged) {
  const auto records = checkedStream();
  ASSERT_FALSE(records.empty());
  ManualScheduler scheduler;
  auto pipeline = StudentVideoPipeline::create(scheduler);
  int shown = 0;
  pipeline->init([] { return 1; }, nullptr, [&](VideoImageRef, std::uint64_t) { ++shown; });
  pipeline->startUnicast();
  for (const auto& record : records) {
    pipeline->ingestFrame(H264SendTimeSEI::stamp(record.fzhv, 1), 0);
    scheduler.runUntilIdle();
  }
  EXPECT_EQ(shown, pictures);
  EXPECT_EQ(pipeline->statistics().picturesMatched, 0u);
  EXPECT_EQ(pipeline->statistics().picturesDamaged, 0u);
  pipeline->stop();
  scheduler.runUntilIdle();
}

}  // namespace

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "H264TestClip.h"
#include "HandMadeH264.h"
#include "control/PreferenceKeys.h"
#include "packets/H264FrameRecord.h"
#include "packets/H264SendTimeSEI.h"
#include "packets/RelayFramePacket.h"
#include "playback/LibavcodecH264Decoder.h"
#include "playback/StudentVideoPipeline.h"
#include "runtime/ManualScheduler.h"
#include "support/DiagLogCapture.h"
#include "support/MemoryPreferenceStore.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using orvessa::Bytes;
using orvessa::StreamMode;
using orvessa::StudentVideoPipeline;
using orvessa::VideoImageRef;
using orvessa::test::H264TestFrame;

// A solid grey JPEG still; the grey level tells the pictures apart after decoding.
Bytes makeJpeg(int grey) {
  constexpr int side = 16;
  std::vector<unsigned char> rgb(side * side * 3, static_cast<unsigned char>(grey));
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, rgb.data(), side, 0, side, TJPF_RGB, &jpeg, &size, TJSAMP_444, 95, 0);
  Bytes out(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(handle);
  return out;
}

int greyOf(const VideoImageRef& image) { return image->pixel(8, 8).g; }

struct Delivered {
  VideoImageRef image;
  std::uint64_t kioskGen;
};

struct StudentVideoPipelineTest : ::testing::Test {
  orvessa::test::TempDir folder;
  orvessa::ManualScheduler scheduler;
  std::shared_ptr<StudentVideoPipeline> pipeline = StudentVideoPipeline::create(scheduler);
  std::uint64_t kioskGeneration = 7;
  std::optional<std::uint64_t> audioUs;
  std::vector<Delivered> delivered;
  int firstFrames = 0;
  int keyframeRequests = 0;

  void SetUp() override {
    pipeline->init([this] { return kioskGeneration; }, [this] { return audioUs; },
                   [this](VideoImageRef image, std::uint64_t kioskGen) {
                     delivered.push_back({std::move(image), kioskGen});
                   });
    pipeline->onFirstFrameArrived = [this] { ++firstFrames; };
    pipeline->onKeyframeNeeded = [this] { ++keyframeRequests; };
  }

  std::vector<H264TestFrame> clip(int frames = 8, int gop = 4) {
    return orvessa::test::makeH264TestClip(orvessa::test::twoColourSource("red", "blue", 64, 48),
                                           frames, gop, folder / "clip.h264");
  }

  void ingest(const H264TestFrame& frame) { pipeline->ingestFrame(frame.record(), 0); }
  // A frame the decoder keeps up with: decoded before the next one arrives.
  void ingestAndDecode(const Bytes& record) {
    pipeline->ingestFrame(record, 0);
    scheduler.runUntilIdle();
  }
  void ingestStill(int grey, std::uint64_t timestampUs) {
    pipeline->ingestFrame(makeJpeg(grey), timestampUs);
    scheduler.runUntilIdle();
  }
  std::vector<int> deliveredGreys() const {
    std::vector<int> greys;
    for (const auto& d : delivered) greys.push_back(greyOf(d.image));
    return greys;
  }
};

// The status window says whether pictures are decoded in hardware: nothing is known before the
// first keyframe opens a decoder, and what the last decoder used is kept after the stream.
TEST_F(StudentVideoPipelineTest, TellsWhetherItsDecoderWorksInHardwareOrSoftware) {
  auto softwareOnly = StudentVideoPipeline::create(
      scheduler, {},
      std::make_unique<orvessa::LibavcodecH264Decoder>(
          orvessa::LibavcodecH264Decoder::Options{.allowHardware = false}));
  softwareOnly->init([] { return 1; }, [] { return std::nullopt; }, [](VideoImageRef, std::uint64_t) {});
  EXPECT_EQ(softwareOnly->videoDecoding(), orvessa::VideoDecoding::none);
  const auto frames = clip(4, 4);
  softwareOnly->ingestFrame(frames[1].record(), 0);  // no keyframe yet: no decoder
  scheduler.runUntilIdle();
  EXPECT_EQ(softwareOnly->videoDecoding(), orvessa::VideoDecoding::none);
  for (const auto& frame : frames) {
    softwareOnly->ingestFrame(frame.record(), 0);
    scheduler.runUntilIdle();
  }
  EXPECT_EQ(softwareOnly->videoDecoding(), orvessa::VideoDecoding::software);
  softwareOnly->stop();
  scheduler.runUntilIdle();
  EXPECT_EQ(softwareOnly->videoDecoding(), orvessa::VideoDecoding::software);
}

TEST_F(StudentVideoPipelineTest, StreamStartsAtItsFirstKeyframeAndDeliversEveryPicture) {
  const auto frames = clip();
  // Inter frames of a stream joined midway do not start anything.
  ingest(frames[1]);
  ingest(frames[2]);
  scheduler.runUntilIdle();
  EXPECT_FALSE(pipeline->isActive());
  EXPECT_EQ(firstFrames, 0);

  for (const auto& frame : frames) ingestAndDecode(frame.record());
  EXPECT_TRUE(pipeline->isActive());
  EXPECT_EQ(pipeline->activeMode(), StreamMode::unicast);
  EXPECT_EQ(firstFrames, 1);
  ASSERT_EQ(delivered.size(), frames.size());
  for (const auto& d : delivered) {
    EXPECT_EQ(d.kioskGen, 7u);
    EXPECT_EQ(d.image->width(), 64);
    EXPECT_NEAR(d.image->pixel(4, 24).r, 255, 12);
  }
  EXPECT_EQ(keyframeRequests, 0);
}

TEST_F(StudentVideoPipelineTest, AStreamOfPicturesOverTheSizeLimitIsNeverDecodedNorAskedFor) {
  orvessa::test::DiagLogCapture log;
  const auto oversizeLines = [&log] {
    int count = 0;
    for (const auto& line : log.messages()) count += line.find("超過上限") != std::string::npos;
    return count;
  };
  const Bytes huge = orvessa::test::handMadeKeyframeRecord(16240, 16240, 2048);
  const auto frames = clip();

  // Unasked, the stranger's keyframe does not even start a stream.
  ingestAndDecode(huge);
  EXPECT_FALSE(pipeline->isActive());
  EXPECT_EQ(firstFrames, 0);

  pipeline->startUnicast();
  scheduler.runUntilIdle();
  ingestAndDecode(huge);
  for (int i = 1; i < 4; ++i) ingestAndDecode(frames[i].record());
  ingestAndDecode(orvessa::test::handMadeKeyframeRecord(8192, 8192, 2048));
  scheduler.advance(5s);
  ingestAndDecode(frames[1].record());

  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(keyframeRequests, 0) << "the sender's next keyframe would be just as large";
  const auto stats = pipeline->statistics();
  EXPECT_EQ(stats.framesRefusedOversize, 7u);
  EXPECT_EQ(stats.decodeErrors, 0u);
  EXPECT_EQ(stats.framesDroppedWithoutReference, 0u);
  EXPECT_EQ(oversizeLines(), 1) << "logged once for the stream";
  EXPECT_TRUE(log.mentions("H.264 畫面尺寸 16240x16240 超過上限 4096x2304"));

  // A keyframe within the limit ends the refusal.
  for (const auto& frame : frames) ingestAndDecode(frame.record());
  EXPECT_EQ(delivered.size(), frames.size());
}

TEST(StudentVideoPipelinePictureSizeTest, TheLimitIsReadFromThePreferenceAtEachStreamStart) {
  orvessa::test::TempDir folder;
  orvessa::ManualScheduler scheduler;
  auto preferences = std::make_shared<orvessa::test::MemoryPreferenceStore>();
  preferences->writeText(orvessa::PreferenceKeys::maxPictureSize, "32x32");
  auto pipeline = StudentVideoPipeline::create(scheduler, preferences);
  int shown = 0;
  pipeline->init([] { return 1; }, [] { return std::nullopt; },
                 [&shown](VideoImageRef, std::uint64_t) { ++shown; });
  const auto frames = orvessa::test::makeH264TestClip(
      orvessa::test::twoColourSource("red", "blue", 64, 48), 2, 2, folder / "clip.h264");

  pipeline->startUnicast();
  scheduler.runUntilIdle();
  for (const auto& frame : frames) pipeline->ingestFrame(frame.record(), 0);
  scheduler.runUntilIdle();
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(pipeline->statistics().framesRefusedOversize, 2u);

  preferences->writeText(orvessa::PreferenceKeys::maxPictureSize, "64x48");
  pipeline->stop();
  pipeline->startUnicast();
  scheduler.runUntilIdle();
  for (const auto& frame : frames) pipeline->ingestFrame(frame.record(), 0);
  scheduler.runUntilIdle();
  EXPECT_EQ(shown, 2);
}

TEST_F(StudentVideoPipelineTest, InterFramesBeforeFirstKeyframeRequestOneKeyframe) {
  const auto frames = clip();
  pipeline->startUnicast();
  scheduler.runUntilIdle();
  ingest(frames[1]);
  ingest(frames[2]);
  scheduler.runUntilIdle();
  EXPECT_EQ(keyframeRequests, 0);
  ingest(frames[3]);  // the third drop
  scheduler.runUntilIdle();
  EXPECT_EQ(keyframeRequests, 1);
  scheduler.advance(1499ms);
  ingest(frames[5]);
  scheduler.runUntilIdle();
  EXPECT_EQ(keyframeRequests, 1) << "requests are 1.5 s apart";
  scheduler.advance(1ms);
  ingest(frames[6]);
  scheduler.runUntilIdle();
  EXPECT_EQ(keyframeRequests, 2);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(firstFrames, 0) << "a stream started by startUnicast has no first-frame callback";
  EXPECT_EQ(pipeline->statistics().framesDroppedWithoutReference, 5u);
}

TEST_F(StudentVideoPipelineTest, DamagedFrameAsksForAKeyframeAndTheNextKeyframeRecovers) {
  const auto frames = clip(8, 4);
  ingestAndDecode(frames[0].record());
  ingestAndDecode(frames[1].record());
  Bytes damaged = frames[2].avcc();
  damaged.resize(damaged.size() / 2 + 1);
  ingestAndDecode(orvessa::H264FrameRecord::pack(damaged, false, {}, {}));
  ingestAndDecode(frames[3].record());  // decodable, but its reference is gone: dropped
  ingestAndDecode(frames[4].record());  // keyframe
  ingestAndDecode(frames[5].record());
  EXPECT_EQ(keyframeRequests, 1) << "asked at once after the error";
  EXPECT_EQ(pipeline->statistics().decodeErrors, 1u);
  // Frame 3 is dropped for the reference frame 2 should have given: told by the decoder's error,
  // or by the frame numbers, since frame 2 was too short to read its own.
  const auto stats = pipeline->statistics();
  EXPECT_EQ(stats.framesDroppedWithoutReference + stats.framesDroppedLostReference, 1u);
  EXPECT_EQ(delivered.size(), 4u);
  EXPECT_TRUE(pipeline->hasValidReference());
}

// The largest difference of any colour sample between two pictures of the same size.
int largestDifference(const VideoImageRef& a, const VideoImageRef& b) {
  int largest = 0;
  for (int y = 0; y < a->height(); ++y) {
    for (int x = 0; x < a->width(); ++x) {
      const auto p = a->pixel(x, y), q = b->pixel(x, y);
      largest = std::max({largest, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
    }
  }
  return largest;
}

TEST_F(StudentVideoPipelineTest, ALostInterFrameShowsNoDamagedPictureAsksOnceAndKeyframeResumes) {
  // A moving picture, so a picture decoded without its reference differs from the real one.
  const auto frames = orvessa::test::makeH264TestClip("testsrc2=size=96x64:rate=30", 12, 6,
                                                      folder / "moving.h264");
  ASSERT_EQ(frames.size(), 12u);
  ASSERT_TRUE(frames[0].key && frames[6].key && !frames[4].key);
  // The pictures as the whole stream decodes them.
  for (const auto& frame : frames) ingestAndDecode(frame.record());
  ASSERT_EQ(delivered.size(), frames.size());
  const auto whole = delivered;
  pipeline->stop();
  scheduler.runUntilIdle();
  delivered.clear();
  keyframeRequests = 0;
  const auto before = pipeline->statistics();

  // Frame 3 never arrives (a one-datagram frame of the group lost on the way); the decoder would
  // take frame 4 without a word and conceal what it lacks.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i != 3) ingestAndDecode(frames[i].record());
  }
  EXPECT_EQ(keyframeRequests, 1) << "asked at once, once";
  const std::vector<std::size_t> expectedShown{0, 1, 2, 6, 7, 8, 9, 10, 11};
  ASSERT_EQ(delivered.size(), expectedShown.size()) << "frames 4 and 5 are not shown";
  for (std::size_t i = 0; i < expectedShown.size(); ++i) {
    SCOPED_TRACE(expectedShown[i]);
    EXPECT_LE(largestDifference(delivered[i].image, whole[expectedShown[i]].image), 0)
        << "every picture shown is the one the whole stream decodes";
  }
  const auto stats = pipeline->statistics();
  EXPECT_EQ(stats.decodeErrors - before.decodeErrors, 0u);
  EXPECT_EQ(stats.framesDroppedLostReference - before.framesDroppedLostReference, 2u);
  EXPECT_EQ(stats.framesDroppedWithoutReference, before.framesDroppedWithoutReference);
  EXPECT_TRUE(pipeline->hasValidReference());
}

TEST_F(StudentVideoPipelineTest, AnUnbrokenStreamIsNeverToldLostAcrossManyKeyframes) {
  // Frame numbers wrap (libx264 counts to 2^4 or more) and restart at each keyframe.
  const auto frames = orvessa::test::makeH264TestClip("testsrc2=size=96x64:rate=30", 90, 40,
                                                      folder / "long.h264");
  for (const auto& frame : frames) ingestAndDecode(frame.record());
  EXPECT_EQ(delivered.size(), frames.size());
  EXPECT_EQ(keyframeRequests, 0);
  EXPECT_EQ(pipeline->statistics().framesDroppedLostReference, 0u);
}

TEST_F(StudentVideoPipelineTest, FramesFasterThanDecodingWaitBoundedAndInterFramesWaitForAKeyframe) {
  static_assert(StudentVideoPipeline::maxQueuedFrames == 4);
  orvessa::test::DiagLogCapture log;
  const auto frames = clip(12, 10);  // keyframes 0 and 10
  pipeline->startUnicast();
  scheduler.runUntilIdle();
  // The decode queue does not run: 0..3 wait, 4..7 find the queue full.
  for (int i = 0; i < 8; ++i) ingest(frames[i]);
  EXPECT_EQ(pipeline->queuedFrameCount(), 4u);
  // Besides the statistics timer of the running stream.
  EXPECT_EQ(scheduler.pendingCount(), 4u + 1u) << "no work holds a frame beyond the queued ones";
  EXPECT_EQ(keyframeRequests, 1) << "asked once, at the first refused frame";

  scheduler.runUntilIdle();
  EXPECT_EQ(delivered.size(), 4u);
  // Room again, but 8 and 9 would decode against the refused 4..7.
  ingestAndDecode(frames[8].record());
  ingestAndDecode(frames[9].record());
  EXPECT_EQ(delivered.size(), 4u);
  ingestAndDecode(frames[10].record());
  ingestAndDecode(frames[11].record());
  EXPECT_EQ(delivered.size(), 6u);

  const auto stats = pipeline->statistics();
  EXPECT_EQ(stats.framesDroppedBehindDecoder, 6u);
  EXPECT_EQ(stats.keyframeRequests, 1u);
  EXPECT_EQ(stats.decodeErrors, 0u) << "no inter frame reached the decoder without its reference";
  EXPECT_EQ(stats.framesDroppedWithoutReference, 0u);
  EXPECT_TRUE(log.contains("影像解碼佇列已滿（上限 4 幀）：累計丟棄 4 幀，等待下一關鍵幀"));
}

TEST_F(StudentVideoPipelineTest, WhileAStreamRunsItsStatisticsAreLoggedEverySecondAndAtItsStop) {
  orvessa::test::DiagLogCapture log;
  const auto statisticsLines = [&log] {
    std::vector<std::string> lines;
    for (auto& line : log.messages()) {
      if (line.starts_with("影像統計 ")) lines.push_back(std::move(line));
    }
    return lines;
  };
  const auto frames = clip(8, 4);
  pipeline->startUnicast();
  scheduler.runUntilIdle();
  scheduler.advance(120ms);
  EXPECT_FALSE(pipeline->statistics().timeToFirstPicture) << "no picture yet";
  ingestAndDecode(frames[0].record());
  ingestAndDecode(frames[1].record());
  EXPECT_EQ(pipeline->statistics().timeToFirstPicture, 120ms);
  scheduler.advance(880ms);
  // The line a technician and the classroom simulation read: fixed keys, "-" for what is unknown.
  const std::string first =
      "影像統計 received=2 decoded=2 shown=2 decodeErrors=0 droppedNoReference=0 "
      "droppedLostReference=0 droppedBehindDecoder=0 refusedOversize=0 "
      "droppedStrangerDatagrams=0 keyframeRequests=0 firstPictureMs=120 "
      "stalls=0 longestStallMs=0 lastStallMs=0 lastStallEndedMsAgo=- decodeMs=";
  auto lines = statisticsLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(first, 0), 0u) << lines[0];
  // Pictures are judged against the teacher's only when its frames carry a checksum.
  EXPECT_NE(lines[0].find(" matchedPictures=0 damagedPictures=0"), std::string::npos) << lines[0];

  ingestAndDecode(frames[2].record());
  scheduler.advance(1s);
  pipeline->stop();
  scheduler.runUntilIdle();
  lines = statisticsLines();
  ASSERT_EQ(lines.size(), 3u) << "one a second, and the totals at the stop";
  EXPECT_TRUE(lines[2].find(" shown=3 ") != std::string::npos) << lines[2];
  scheduler.advance(5s);
  EXPECT_EQ(statisticsLines().size(), 3u) << "a stopped pipeline writes nothing";
  EXPECT_EQ(scheduler.pendingCount(), 0u);

  // The next stream measures its own first picture.
  pipeline->startUnicast();
  scheduler.runUntilIdle();
  EXPECT_FALSE(pipeline->statistics().timeToFirstPicture);
}

// The send time rides in every frame as an SEI message: the decoder shows exactly the pictures it
// shows without it, and each shown picture records its latency from arrival and, when the send
// time reads plausibly on this clock, from the send.
TEST_F(StudentVideoPipelineTest, ShownPicturesRecordTheirLatencyAndTheSendTimeChangesNoPixel) {
  const auto frames = clip(8, 4);
  const auto sinceEpochUs = [this](std::chrono::microseconds before) {
    const auto now = scheduler.clock().wallNow().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - before).count());
  };
  auto plain = StudentVideoPipeline::create(scheduler);
  std::vector<VideoImageRef> plainPictures;
  plain->init([] { return 1; }, [] { return std::nullopt; },
              [&](VideoImageRef image, std::uint64_t) { plainPictures.push_back(std::move(image)); });

  EXPECT_FALSE(pipeline->statistics().arrivalToShownP50);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    plain->ingestFrame(frames[i].record(), 0);
    // Sent 30 ms ago; the last two frames on clocks that disagree (ahead, or a minute behind).
    std::uint64_t sentAt = sinceEpochUs(30ms);
    if (i == 6) sentAt = sinceEpochUs(-5s);
    if (i == 7) sentAt = sinceEpochUs(90s);
    pipeline->ingestFrame(orvessa::H264SendTimeSEI::stamp(frames[i].record(), sentAt), 0);
    // 12 ms waiting for and in the decoder.
    scheduler.manualClock().advance(12ms);
    scheduler.runUntilIdle();
  }
  ASSERT_EQ(delivered.size(), frames.size());
  ASSERT_EQ(plainPictures.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& a = *delivered[i].image;
    const auto& b = *plainPictures[i];
    ASSERT_EQ(a.byteCount(), b.byteCount());
    EXPECT_TRUE(std::equal(a.data(), a.data() + a.byteCount(), b.data())) << "picture " << i;
  }
  const auto stats = pipeline->statistics();
  EXPECT_EQ(stats.decodeErrors, 0u);
  EXPECT_EQ(stats.arrivalToShownP50, 12ms);
  EXPECT_EQ(stats.arrivalToShownP99, 12ms);
  EXPECT_EQ(stats.sendToShownP50, 42ms);
  EXPECT_EQ(stats.sendToShownP99, 42ms) << "the implausible send times are left out";
  EXPECT_NE(stats.logLine().find(" arrivalToShownP50Ms=12.0 arrivalToShownP99Ms=12.0 "
                                 "sendToShownP50Ms=42.0 sendToShownP99Ms=42.0"),
            std::string::npos)
      << stats.logLine();
  // Frames without a send time: only arrival to display, and the line says no more.
  const auto plainStats = plain->statistics();
  EXPECT_EQ(plainStats.arrivalToShownP50, 12ms);
  EXPECT_FALSE(plainStats.sendToShownP50);
  EXPECT_EQ(plainStats.logLine().find("sendToShown"), std::string::npos);
}

TEST_F(StudentVideoPipelineTest, AGapBetweenPicturesLongerThanTheStallThresholdIsAStall) {
  static_assert(orvessa::VideoPipelineStatistics::stallThreshold == 200ms);
  const auto frames = clip(8, 4);
  // Gaps before each frame: the threshold itself is no stall; the ones beyond it are.
  const std::chrono::milliseconds gaps[] = {0ms, 33ms, 200ms, 201ms, 33ms, 650ms, 33ms, 40ms};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    scheduler.advance(gaps[i]);
    ingestAndDecode(frames[i].record());
  }
  ASSERT_EQ(delivered.size(), frames.size());
  auto stats = pipeline->statistics();
  EXPECT_EQ(stats.stalls, 2u);
  EXPECT_EQ(stats.longestStall, 650ms);
  EXPECT_EQ(stats.lastStall, 650ms);
  EXPECT_EQ(stats.sinceLastStallEnded, 73ms);
  EXPECT_EQ(stats.timeToFirstPicture, 0ms) << "the stream started with its first keyframe";

  // The wait for a new stream's first picture is no stall of the old one.
  pipeline->stop();
  scheduler.runUntilIdle();
  scheduler.advance(2s);
  ingestAndDecode(frames[0].record());
  EXPECT_EQ(pipeline->statistics().stalls, 2u);
}

TEST_F(StudentVideoPipelineTest, AKeyframeOrStillFindingTheQueueFullSupersedesWhatWaits) {
  const auto keyframes = clip(6, 1);
  struct Case {
    const char* name;
    std::function<Bytes(int)> frame;
  };
  const Case cases[] = {
      {"keyframes", [&](int i) { return keyframes[i].record(); }},
      {"stills", [](int i) { return makeJpeg(40 * i); }},
  };
  std::uint64_t droppedBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline->stop();
    scheduler.runUntilIdle();
    delivered.clear();
    for (int i = 0; i < 6; ++i) pipeline->ingestFrame(c.frame(i), 0);
    // 4 took the place of 0..3; 5 waits behind it.
    EXPECT_EQ(pipeline->queuedFrameCount(), 2u);
    EXPECT_LE(scheduler.pendingCount(), StudentVideoPipeline::maxQueuedFrames);
    scheduler.runUntilIdle();
    EXPECT_EQ(delivered.size(), 2u);
    const auto dropped = pipeline->statistics().framesDroppedBehindDecoder;
    EXPECT_EQ(dropped - droppedBefore, 4u);
    droppedBefore = dropped;
  }
  EXPECT_NEAR(greyOf(delivered.back().image), 200, 3);
  EXPECT_EQ(keyframeRequests, 0) << "nothing waits for a keyframe";
}

TEST_F(StudentVideoPipelineTest, StopLetsGoOfTheWaitingFramesAtOnceAndTheNextStreamStartsClean) {
  const auto frames = clip(8, 4);
  for (int i = 0; i < 4; ++i) ingest(frames[i]);
  ASSERT_EQ(pipeline->queuedFrameCount(), 4u);
  pipeline->stop();
  EXPECT_EQ(pipeline->queuedFrameCount(), 0u) << "before the decode queue runs";

  // A new stream's keyframe arrives before the old stream's decode tasks have run: they must not
  // take it ahead of the stop.
  ingest(frames[4]);
  scheduler.runUntilIdle();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(pipeline->isActive());
  EXPECT_EQ(firstFrames, 1);
  EXPECT_EQ(pipeline->statistics().framesDroppedBehindDecoder, 0u);

  // The picture's memory waits for the stream's next picture...
  delivered.clear();
  EXPECT_GT(orvessa::VideoImage::reusableBytes(), 0u);
  // ...and goes back when the stream ends, even that of a picture still shown then.
  ingest(frames[5]);
  scheduler.runUntilIdle();
  ASSERT_EQ(delivered.size(), 1u);
  pipeline->stop();
  scheduler.runUntilIdle();
  EXPECT_EQ(orvessa::VideoImage::reusableBytes(), 0u);
  delivered.clear();
  EXPECT_EQ(orvessa::VideoImage::reusableBytes(), 0u);
}

TEST_F(StudentVideoPipelineTest, NothingOfAStoppedStreamIsDelivered) {
  const auto frames = clip();
  ingest(frames[0]);
  scheduler.runUntilIdle();
  ASSERT_EQ(delivered.size(), 1u);
  // Posted before the stop, run after it.
  ingest(frames[1]);
  pipeline->ingestFrame(makeJpeg(200), 0);
  pipeline->stop();
  scheduler.runUntilIdle();
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_FALSE(pipeline->isActive());
  EXPECT_EQ(pipeline->activeMode(), StreamMode::none);
  // An inter frame of the old stream after the stop does not start a new one.
  ingest(frames[2]);
  scheduler.runUntilIdle();
  EXPECT_FALSE(pipeline->isActive());
}

TEST_F(StudentVideoPipelineTest, RelayFrameGivesItsTimestampOnlyWhenTheCallerHasNone) {
  const auto frames = clip();
  audioUs = 900'000;
  orvessa::RelayFramePacket relay;
  relay.timestampUs = 1'000'000;  // 100 ms ahead of the audio: held back
  relay.innerFZHV = frames[0].record();
  struct Case {
    std::uint64_t ingestTimestamp;
    std::size_t held;
  };
  // 500 µs is far behind the audio: shown at once.
  for (const Case& c : {Case{0, 1}, Case{500, 0}}) {
    SCOPED_TRACE(c.ingestTimestamp);
    pipeline->stop();
    scheduler.runUntilIdle();
    delivered.clear();
    pipeline->ingestFrame(relay.pack(), c.ingestTimestamp);
    scheduler.runUntilIdle();
    EXPECT_EQ(pipeline->pendingTimedFrameCount(), c.held);
    EXPECT_EQ(delivered.size(), 1 - c.held);
  }
}

TEST_F(StudentVideoPipelineTest, PictureAheadOfTheAudioWaitsUntilItIsDue) {
  audioUs = 1'000'000;
  ingestStill(100, 1'100'000);  // 100 ms ahead
  EXPECT_TRUE(delivered.empty());
  ingestStill(150, 1'300'000);  // 300 ms ahead: never held
  ingestStill(50, 950'000);     // 50 ms late
  EXPECT_EQ(deliveredGreys().size(), 2u);

  audioUs = 1'080'000;  // still 20 ms early
  scheduler.advance(4ms);
  EXPECT_EQ(delivered.size(), 2u);
  audioUs = 1'088'000;  // within 12 ms
  scheduler.advance(4ms);
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_NEAR(greyOf(delivered.back().image), 100, 3);
  EXPECT_EQ(pipeline->pendingTimedFrameCount(), 0u);
  scheduler.advance(100ms);
  EXPECT_EQ(delivered.size(), 3u);
  EXPECT_EQ(scheduler.pendingCount(), 1u)
      << "the sync timer ends with an empty queue; the statistics timer runs with the stream";
}

TEST_F(StudentVideoPipelineTest, AfterAnAudioStallOnlyTheNewestDuePictureIsShown) {
  audioUs = 1'000'000;
  for (int i = 0; i < 10; ++i) ingestStill(20 + 20 * i, 1'050'000 + 10'000 * i);
  EXPECT_EQ(pipeline->pendingTimedFrameCount(), 8u);
  scheduler.advance(40ms);  // audio stalled: nothing is due
  EXPECT_TRUE(delivered.empty());
  audioUs = 2'000'000;
  scheduler.advance(4ms);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NEAR(greyOf(delivered[0].image), 200, 3);
  EXPECT_EQ(pipeline->pendingTimedFrameCount(), 0u);
}

TEST_F(StudentVideoPipelineTest, WhenTheAudioClockStopsTheNewestHeldPictureIsShown) {
  audioUs = 1'000'000;
  ingestStill(60, 1'100'000);
  ingestStill(120, 1'150'000);
  EXPECT_EQ(pipeline->pendingTimedFrameCount(), 2u);
  audioUs.reset();
  scheduler.advance(4ms);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NEAR(greyOf(delivered[0].image), 120, 3);
  EXPECT_EQ(pipeline->pendingTimedFrameCount(), 0u);
}

TEST_F(StudentVideoPipelineTest, JpegStillsCarryTheGenerationReadWhenReceived) {
  ingestStill(90, 0);
  kioskGeneration = 8;
  ingestStill(90, 0);
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].kioskGen, 7u);
  EXPECT_EQ(delivered[1].kioskGen, 8u);
  // Neither H.264 nor JPEG: dropped without a trace.
  pipeline->ingestFrame(Bytes{0xFF, 0xD9, 0x00, 0x01}, 0);
  pipeline->ingestFrame(Bytes{0xFF, 0xD8, 0x00, 0x01}, 0);  // looks like JPEG, does not decode
  scheduler.runUntilIdle();
  EXPECT_EQ(delivered.size(), 2u);
}

}  // namespace

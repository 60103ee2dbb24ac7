// The video pipeline receiving over multicast. It joins the multicast group, so it runs only
// inside the private network namespace of scripts/netns-run.sh
// (tests/scripts/playback_multicast_netns.sh runs it there); anywhere else it skips.

#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "H264TestClip.h"
#include "multicast/MulticastFormat.h"
#include "multicast/MulticastTransport.h"
#include "packets/ByteReader.h"
#include "playback/StudentVideoPipeline.h"
#include "runtime/ManualScheduler.h"
#include "runtime/WorkerPool.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using orvessa::MulticastTransport;
using orvessa::StreamMode;

// Starts in unicast, then switches to multicast in the same pipeline; the delivery callback counts
// only pictures of the clip's width carrying generation 3, the value the generation function
// returns, so a stray picture is not counted.
TEST(MulticastVideoTest, StartMulticastWhileUnicastRestartsTheDecoderAndReceivesTheGroup) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  orvessa::test::TempDir folder;
  const auto frames = orvessa::test::makeH264TestClip(
      orvessa::test::twoColourSource("red", "blue", 64, 48), 4, 4, folder / "clip.h264");

  orvessa::ManualScheduler scheduler;
  auto pipeline = orvessa::StudentVideoPipeline::create(scheduler);
  std::atomic<int> delivered{0};
  pipeline->init([] { return std::uint64_t{3}; }, nullptr,
                 [&](orvessa::VideoImageRef image, std::uint64_t kioskGen) {
                   if (image && image->width() == 64 && kioskGen == 3) ++delivered;
                 });
  pipeline->startUnicast();
  scheduler.runUntilIdle();
  ASSERT_EQ(pipeline->activeMode(), StreamMode::unicast);
  EXPECT_FALSE(pipeline->isReceivingMulticast());

  pipeline->startMulticast();
  scheduler.runUntilIdle();
  EXPECT_EQ(pipeline->activeMode(), StreamMode::multicast);
  ASSERT_TRUE(pipeline->isReceivingMulticast());

  // The sender is created only after the receiver reports it is in the group, so no frame is sent
  // before the join.
  const auto sender = MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
  sender->startSender(MulticastTransport::videoPort);
  for (const auto& frame : frames) sender->send(frame.record());
  // The receive side posts decode work to the manual scheduler, so the loop must keep running it;
  // the 5 s deadline ends the wait if a datagram is lost, and the loop exits as soon as all four
  // frames are delivered.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (delivered < static_cast<int>(frames.size()) &&
         std::chrono::steady_clock::now() < deadline) {
    scheduler.runUntilIdle();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(delivered, static_cast<int>(frames.size()));

  // Leaving the group runs on the decode queue, so both checks follow running the scheduler.
  pipeline->stop();
  scheduler.runUntilIdle();
  EXPECT_FALSE(pipeline->isReceivingMulticast());
  EXPECT_EQ(pipeline->activeMode(), StreamMode::none);
  sender->stop();
}

TEST(MulticastVideoTest, AFrameStillOnItsWayWhenTheStreamStopsStartsNothing) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  orvessa::test::TempDir folder;
  // One frame with a keyframe interval of one: the only frame sent is a keyframe.
  const auto frames = orvessa::test::makeH264TestClip(
      orvessa::test::twoColourSource("red", "blue", 64, 48), 1, 1, folder / "clip.h264");
  orvessa::ManualScheduler scheduler;
  auto pipeline = orvessa::StudentVideoPipeline::create(scheduler);
  int delivered = 0;
  int firstFrames = 0;
  pipeline->init([] { return std::uint64_t{1}; }, nullptr,
                 [&](orvessa::VideoImageRef, std::uint64_t) { ++delivered; });
  pipeline->onFirstFrameArrived = [&] { ++firstFrames; };
  pipeline->startMulticast();
  scheduler.runUntilIdle();
  ASSERT_TRUE(pipeline->isReceivingMulticast());

  // The receiver leaves the group on the decode queue, which has not run yet: a keyframe received
  // in between was sent for the stopped stream.
  pipeline->stop();
  const auto sender = MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
  sender->startSender(MulticastTransport::videoPort);
  sender->send(frames[0].record());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The scheduler is not run here, so the queued leave has still not run when the datagram is
  // counted as ingested.
  while (pipeline->statistics().framesIngested == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(pipeline->statistics().framesIngested, 1u);
  // Only now does the decode queue run; it must start no stream, deliver nothing and raise no
  // first-frame callback.
  scheduler.runUntilIdle();
  EXPECT_FALSE(pipeline->isActive());
  EXPECT_FALSE(pipeline->isReceivingMulticast());
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(firstFrames, 0);
  sender->stop();
}

TEST(MulticastVideoTest, AMessageLostOnTheWayDropsTheFramesAfterItUntilTheNextKeyframe) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  orvessa::test::TempDir folder;
  // A keyframe every other frame, each frame large enough to be cut into numbered chunks. The
  // lost keyframe 2 leaves no gap in the frame numbers (frame 3 repeats frame 1's number, as a
  // second field would): only the missing message number tells it.
  const auto frames = orvessa::test::makeH264TestClip("testsrc2=size=320x240:rate=30", 6, 2,
                                                      folder / "clip.h264", "-qp 4");
  ASSERT_EQ(frames.size(), 6u);
  for (const auto& frame : frames) {
    ASSERT_GT(frame.record().size(), orvessa::MulticastFormat::directSendLimit);
  }

  orvessa::ManualScheduler scheduler;
  auto pipeline = orvessa::StudentVideoPipeline::create(scheduler);
  std::vector<int> shownWidths;
  int keyframeRequests = 0;
  pipeline->init([] { return std::uint64_t{1}; }, nullptr,
                 [&](orvessa::VideoImageRef image, std::uint64_t) {
                   shownWidths.push_back(image ? image->width() : 0);
                 });
  pipeline->onKeyframeNeeded = [&] { ++keyframeRequests; };
  pipeline->startMulticast();
  scheduler.runUntilIdle();
  ASSERT_TRUE(pipeline->isReceivingMulticast());

  const auto sender = MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
  sender->startSender(MulticastTransport::videoPort);
  // Every datagram of the third message (frame 2) is lost.
  std::optional<std::uint32_t> firstID;
  sender->setDatagramDropFilterForTesting([&firstID](orvessa::ByteView datagram) {
    // Bytes 4 to 7 of each datagram are read as a big-endian message number; the first one seen is
    // the base, so with a first number of 10 every datagram numbered 12, the third message, is
    // dropped.
    const std::uint32_t id = orvessa::ByteReader::loadU32BE(datagram.data() + 4);
    if (!firstID) firstID = id;
    return id == *firstID + 2;
  });
  for (std::size_t i = 0; i < frames.size(); ++i) {
    sender->send(frames[i].record());
    // The ingested count expected after sending frame i: 1 and 2 for frames 0 and 1, then i
    // itself, since frame 2 adds nothing (frame 5 brings it to 5).
    const std::uint64_t arrived = i < 2 ? i + 1 : i;  // frame 2 never arrives
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // For frame 2 the expected count is already reached, so this wait ends at once and the fixed
    // sleep below stands in for it.
    while (pipeline->statistics().framesIngested < arrived &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    if (i == 2) std::this_thread::sleep_for(50ms);  // its datagrams are gone by now
    // Running the scheduler after each frame lets it decode before the next arrives, so no frame
    // is dropped for a full queue.
    scheduler.runUntilIdle();
  }
  const auto stats = pipeline->statistics();
  EXPECT_EQ(stats.framesIngested, 5u);
  EXPECT_EQ(shownWidths.size(), 4u) << "frames 0, 1, 4 and 5; frame 3 lacks its reference";
  EXPECT_EQ(stats.framesDroppedLostReference, 1u);
  EXPECT_EQ(stats.decodeErrors, 0u);
  // Only the lost message asks for a keyframe; keyframe 4 then restores the stream, so frame 5
  // needs no request.
  EXPECT_EQ(keyframeRequests, 1);

  pipeline->stop();
  scheduler.runUntilIdle();
  sender->stop();
}

}  // namespace

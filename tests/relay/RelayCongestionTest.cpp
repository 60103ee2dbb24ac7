// Congestion of one student, with the engine driving a real link over a transport the test
// completes by hand: the link drops what it cannot hold and raises its report on a queue of its
// own, so the report may reach the engine after the link already took the next keyframe.

#include "../net/FakeWebSocketTransport.h"
#include "RelayEngineFixture.h"

namespace orvessa::test {
namespace {

constexpr std::string_view linkVideoPrefix = "FZFRFZHV";

struct CongestedStudent : RelayEngineFixture {
  CongestedStudent() {
    engine->acceptPeer(link);
    transport->becomeReady();
    scheduler.runUntilIdle();
    transport->deliver(*CommandMessage::hello(PeerNodeRole::student, "amy-id", "Amy").encoded(), true);
    scheduler.runUntilIdle();
    takeEverything();
  }

  // The link's tasks on the scheduler hold it; it must be gone before the scheduler is, or its
  // last close would post to a scheduler that is being torn down.
  ~CongestedStudent() override {
    engine->stop();
    link->close();
    scheduler.runUntilIdle();
  }

  void takeEverything() {
    while (transport->completeOldestWrite()) scheduler.runUntilIdle();
  }
  // The last byte of every video frame the student was written, in order: frames carry it as tag.
  std::vector<int> videoTags() const {
    std::vector<int> tags;
    for (const auto& message : transport->writtenMessages()) {
      const std::string_view text(reinterpret_cast<const char*>(message->data()), message->size());
      if (text.starts_with(linkVideoPrefix)) tags.push_back(message->back());
    }
    return tags;
  }
  static Bytes keyframeTagged(std::uint8_t tag) { return keyframe({0x67, 1}, {0x68, 2}, {0, 0, 0, 2, 0x65, tag}); }

  std::shared_ptr<SerialQueue> io = scheduler.makeQueue("orvessa.peer.io");
  std::shared_ptr<FakeWebSocketTransport> transport = std::make_shared<FakeWebSocketTransport>(io);
  std::shared_ptr<PeerConnection> link = PeerConnection::make(
      PeerConnection::Mode::server, transport, io, scheduler.makeQueue("orvessa.test.commands"), scheduler);
  std::shared_ptr<FakePeerLink> upstream = teacher();
};

TEST_F(CongestedStudent, AReportThatArrivesAfterTheNextKeyframeDoesNotHoldTheStudentBack) {
  ASSERT_EQ(engine->downstreamSnapshot().size(), 1u);
  sendVideo(upstream, keyframeTagged(1));
  for (std::uint8_t tag = 2; tag <= 4; ++tag) sendVideo(upstream, interFrame(tag));
  scheduler.runUntilIdle();
  // The student has stopped reading: two frames in flight, two waiting. Frame 5 finds no room and
  // the link waits for a keyframe; keyframe 6 was offered before the link's report went out.
  sendVideo(upstream, interFrame(5));
  sendVideo(upstream, keyframeTagged(6));
  scheduler.runUntilIdle();
  EXPECT_EQ(engine->snapshotTelemetry().congestedEvents, 1u);

  takeEverything();
  sendVideo(upstream, interFrame(7));
  sendVideo(upstream, interFrame(8));
  scheduler.runUntilIdle();
  takeEverything();
  // The keyframe replaced the waiting frames; the student resumes on it and gets what follows.
  EXPECT_EQ(videoTags(), (std::vector<int>{1, 2, 6, 7, 8}));
}

TEST_F(CongestedStudent, AfterAReportInterFramesWaitForTheNextKeyframe) {
  sendVideo(upstream, keyframeTagged(1));
  for (std::uint8_t tag = 2; tag <= 5; ++tag) sendVideo(upstream, interFrame(tag));
  scheduler.runUntilIdle();
  sendVideo(upstream, interFrame(6));
  scheduler.runUntilIdle();
  EXPECT_EQ(engine->snapshotTelemetry().congestedEvents, 1u);

  takeEverything();
  sendVideo(upstream, interFrame(7));
  scheduler.runUntilIdle();
  takeEverything();
  sendVideo(upstream, keyframeTagged(8));
  sendVideo(upstream, interFrame(9));
  scheduler.runUntilIdle();
  takeEverything();
  EXPECT_EQ(videoTags(), (std::vector<int>{1, 2, 3, 4, 8, 9}));
}

}  // namespace
}  // namespace orvessa::test

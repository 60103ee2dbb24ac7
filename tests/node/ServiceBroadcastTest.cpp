// The listener as the service runs it: no pipeline or player of its own, the broadcast handed to
// the agent's forwarder. Frames and sound from the teacher reach the served agent's link as they
// came, the stream counts as shown, and the agent's keyframe requests reach the teacher. The
// forwarder receives the multicast video port itself, with the listener's admission of senders.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "ListenerFixture.h"
#include "multicast/MulticastTransport.h"
#include "node/AgentMediaForwarder.h"
#include "node/StreamControl.h"
#include "packets/AgentControlMessage.h"
#include "packets/RelayFramePacket.h"

namespace orvessa::test {
namespace {

struct ServiceBroadcastTest : CommandListenerTest {
  std::shared_ptr<AgentMediaForwarder> forwarder;
  std::shared_ptr<FakePeerLink> agent = std::make_shared<FakePeerLink>();
  std::shared_ptr<FakeMulticastReceiver> videoPort = std::make_shared<FakeMulticastReceiver>();

  void SetUp() override {
    forwarder = std::make_shared<AgentMediaForwarder>(scheduler.clock(), videoPort,
                                                      scheduler.makeQueue("video receiver"));
    media = forwarder;
    CommandListenerTest::SetUp();
    forwarder->serve(agent);
  }
};

Bytes frameRecord(bool key) {
  return RelayFramePacket::buildFZHVFrame(key, key ? Bytes{0x67, 0x42, 0x00, 0x1e} : Bytes{},
                                          key ? Bytes{0x68, 0xce, 0x3c, 0x80} : Bytes{},
                                          Bytes(32, key ? 1 : 2));
}

TEST_F(ServiceBroadcastTest, TheTeachersFramesAndSoundGoToTheAgentAndTheStreamCountsAsShown) {
  auto teacherLink = connectTeacher();
  receive(*teacherLink, teacher(CommandType::streamStart));
  ASSERT_TRUE(teacherLink->callbacks.onFrame);
  teacherLink->callbacks.onFrame(frameRecord(true));
  teacherLink->callbacks.onFrame(frameRecord(false));
  teacherLink->callbacks.onAudio(Bytes(16, 5), AudioFormatInfo{48000, 2, 16, false, true});
  scheduler.runUntilIdle();

  ASSERT_EQ(agent->frames.size(), 2u);
  EXPECT_TRUE(agent->frames[0].isKeyframe);
  const Bytes expected = frameRecord(false);
  const Bytes& sent = *agent->frames[1].data;
  ASSERT_EQ(sent.size(), 4 + expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sent.begin() + 4));  // after "FZFR"
  EXPECT_EQ(agent->audio.size(), 1u);
  EXPECT_TRUE(listener->isBroadcasting());
  EXPECT_EQ(systemActions.keepAwakeCount, 1);
}

TEST_F(ServiceBroadcastTest, TheAgentsKeyframeRequestReachesTheTeacher) {
  auto teacherLink = connectTeacher();
  receive(*teacherLink, teacher(CommandType::streamStart));
  teacherLink->callbacks.onFrame(frameRecord(true));
  scheduler.runUntilIdle();

  EXPECT_TRUE(forwarder->handleAgentMessage(
      agent, AgentControlMessage(AgentControlMessage::Kind::keyframeNeeded)));
  scheduler.runUntilIdle();
  EXPECT_EQ(teacherLink->sentOfType(CommandType::requestKeyframe).size(), 1u);
}

TEST_F(ServiceBroadcastTest, MulticastVideoFromTheTeachersAddressGoesToTheAgentUntilTheStreamStops) {
  const std::uint32_t teachersAddress = ::inet_addr("10.0.0.5");
  const std::uint32_t lone = ::inet_addr("10.0.0.66");
  auto teacherLink = std::make_shared<FakePeerLink>();
  listener->acceptPeerLink(teacherLink, teachersAddress);
  teacherLink->becomeReady();
  receive(*teacherLink, teacher(CommandType::streamStart, "multicast"));

  ASSERT_EQ(videoPort->joinedPort, MulticastTransport::videoPort);
  EXPECT_EQ(videoPort->accepted, std::vector<std::uint32_t>{teachersAddress});
  videoPort->arrive(frameRecord(true));
  videoPort->arrive(frameRecord(false));
  ASSERT_EQ(agent->frames.size(), 2u);
  EXPECT_TRUE(agent->frames[0].isKeyframe);
  EXPECT_FALSE(agent->frames[1].isKeyframe);
  EXPECT_EQ(forwarder->statistics().multicastFramesForwarded, 2u);
  EXPECT_TRUE(listener->isBroadcasting());

  // The video port's census counts in the lone-sender rule as the sound port's does.
  receive(*teacherLink, teacher(CommandType::streamStop));
  receive(*teacherLink, teacher(CommandType::streamStart, "multicast"));
  for (int round = 0; round < StreamControl::roundsToTakeLoneSender; ++round) {
    videoPort->sendFrom(lone, 50);
    scheduler.advance(StreamControl::senderWatchRound);
  }
  EXPECT_TRUE(videoPort->accepted.takesSender(lone));

  const auto handler = videoPort->handler;
  receive(*teacherLink, teacher(CommandType::streamStop));
  EXPECT_FALSE(videoPort->joinedPort);
  ASSERT_TRUE(handler);
  handler(frameRecord(true));  // on its way when the stream stopped
  EXPECT_EQ(agent->frames.size(), 2u);
}

}  // namespace
}  // namespace orvessa::test

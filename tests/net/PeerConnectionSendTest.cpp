#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "LinkTestKit.h"
#include "RawWebSocketClient.h"
#include "control/CommandMessage.h"
#include "runtime/ManualClock.h"
#include "runtime/WorkerPool.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

// Larger than what the loopback socket buffers of both ends can hold, so while the far side does
// not read, this frame stays in flight.
constexpr std::size_t stuckFrameSize = 15 * 1024 * 1024;

struct StalledReader : ::testing::Test {
  // Outlives the link, which may read it from its queue until the very end.
  ManualClock clock;
  LinkServer server;
  RawWebSocketClient client{server.port(), /*startReading=*/false};
  std::shared_ptr<PeerConnection> link;
  LinkEvents events;

  void SetUp() override {
    link = server.nextReadyLink(events);
    ASSERT_NE(link, nullptr);
  }

  void sendVideo(bool isKeyframe, std::size_t size, std::uint8_t tag) {
    link->sendFrame(h264Record(isKeyframe, size, tag));
  }

  // Reads what arrives after the far side starts reading: the fill byte of each video record
  // ("FZFR" + "FZHV" + flag + fill), or the text of other messages.
  std::vector<std::string> readAll() {
    client.startReading();
    std::vector<std::string> seen;
    while (auto message = client.nextMessage(300ms)) {
      const auto& bytes = message->bytes;
      if (bytes.size() > 9 && std::equal(bytes.begin(), bytes.begin() + 8, "FZFRFZHV")) {
        seen.push_back("video " + std::to_string(bytes[9]));
      } else {
        seen.emplace_back(bytes.begin(), bytes.end());
      }
    }
    return seen;
  }
};

TEST_F(StalledReader, VideoBacklogIsDroppedDownToTheNewestKeyframeWithOneRequest) {
  sendVideo(true, stuckFrameSize, 1);  // goes out at once: nothing else is in flight
  sendVideo(false, 1000, 2);           // waits
  sendVideo(false, 1000, 3);           // waits
  sendVideo(false, 1000, 4);           // no room: dropped, keyframe requested
  sendVideo(false, 1000, 5);           // dropped while awaiting a keyframe, no new request
  sendVideo(true, 1000, 6);            // replaces the waiting inter frames
  sendVideo(true, 1000, 7);            // replaces the keyframe not yet sent
  ASSERT_TRUE(events.waitForKind("keyframe"));

  EXPECT_EQ(readAll(), (std::vector<std::string>{"video 1", "video 7"}));
  EXPECT_EQ(events.count("keyframe"), 1u);
}

TEST_F(StalledReader, KeyframeRequestsAreSpacedTwoSecondsApart) {
  link->setClockForTesting(clock);
  auto backlogUntilDrop = [&] {
    sendVideo(false, 1000, 2);
    sendVideo(false, 1000, 3);
    sendVideo(false, 1000, 4);  // dropped
  };
  sendVideo(true, stuckFrameSize, 1);
  backlogUntilDrop();
  ASSERT_TRUE(events.waitForKind("keyframe", 1));

  clock.advance(1s);
  sendVideo(true, 1000, 5);
  backlogUntilDrop();
  clock.advance(1500ms);
  sendVideo(true, 1000, 6);
  backlogUntilDrop();
  ASSERT_TRUE(events.waitForKind("keyframe", 2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.count("keyframe"), 2u);
}

TEST_F(StalledReader, AudioDropsItsOldestPacketsAndGoesAheadOfVideo) {
  sendVideo(true, stuckFrameSize, 1);
  for (int i = 0; i < 120; ++i) link->sendPrepackedAudio(makeSharedBytes(bytesOf("audio " + std::to_string(i))));
  sendVideo(false, 1000, 2);

  std::vector<std::string> expected = {"video 1"};
  // 48 packets were handed to the transport; of the 72 after them only the newest 64 waited.
  for (int i = 0; i < 48; ++i) expected.push_back("audio " + std::to_string(i));
  for (int i = 56; i < 120; ++i) expected.push_back("audio " + std::to_string(i));
  expected.push_back("video 2");
  EXPECT_EQ(readAll(), expected);
}

TEST(PeerConnectionSendTest, ControlMessagesWaitForReadyInOrderAndFramesBeforeReadyAreDropped) {
  LinkServer server;
  auto client = PeerConnection::connectTo(loopback(server.port()), server.commandQueue(), {});
  LinkEvents clientEvents;
  clientEvents.attach(*client);
  for (const char* payload : {"1", "2", "3"}) {
    client->send(CommandMessage(CommandType::ping, "teacher-1", "Teacher", payload));
  }
  client->sendFrame(h264Record(true, 100, 9));  // not ready: dropped, not queued
  client->start();

  auto accepted = server.nextLink();
  ASSERT_NE(accepted, nullptr);
  LinkEvents serverEvents;
  serverEvents.attach(*accepted);
  accepted->start();
  ASSERT_TRUE(serverEvents.waitForKind("command", 3));
  std::vector<std::string> payloads;
  for (const auto& event : serverEvents.all()) {
    if (event.kind == "command") payloads.push_back(event.text);
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"1", "2", "3"}));

  client->close();
  client->send(CommandMessage(CommandType::ping, "teacher-1", "Teacher", "after close"));
  ASSERT_TRUE(serverEvents.waitForKind("lost"));
  EXPECT_EQ(serverEvents.count("command"), 3u);
  EXPECT_EQ(serverEvents.count("frame"), 0u);
  ASSERT_TRUE(clientEvents.waitForKind("lost"));
  EXPECT_EQ(clientEvents.count("lost"), 1u);
}

TEST(PeerConnectionSendTest, SendAndCloseOnAReadyLinkSendsTheMessageThenCloseCode1000) {
  LinkServer server;
  RawWebSocketClient client(server.port());
  LinkEvents events;
  auto link = server.nextReadyLink(events);
  ASSERT_NE(link, nullptr);

  link->sendFrame(h264Record(false, 100, 1));
  link->sendAndClose(CommandMessage(CommandType::helloAck, "student-1", "Student", "bye"), 0);
  bool sawLastMessage = false;
  while (auto message = client.nextMessage(2s)) {
    if (std::string(message->bytes.begin(), message->bytes.end()).find("bye") != std::string::npos) {
      sawLastMessage = true;
    }
  }
  EXPECT_TRUE(sawLastMessage);
  ASSERT_TRUE(client.waitForEnd());
  EXPECT_EQ(client.closeCode(), 1000);
  ASSERT_TRUE(events.waitForKind("lost"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events.count("lost"), 1u);
}

TEST(PeerConnectionSendTest, SendAndCloseOnALinkThatNeverBecomesReadyGivesUpAfterTheSafetyDelay) {
  // A TCP peer that accepts and never answers the WebSocket handshake.
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor silent(
      context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto commandQueue = WorkerPool::shared().makeQueue("test.main");
  auto link = PeerConnection::connectTo(loopback(silent.local_endpoint().port()), commandQueue, {});
  LinkEvents events;
  events.attach(*link);
  link->start();
  boost::asio::ip::tcp::socket accepted(context);
  silent.accept(accepted);

  const auto start = std::chrono::steady_clock::now();
  link->sendAndClose(CommandMessage(CommandType::ping, "s", "S", "last"));
  ASSERT_TRUE(events.waitForKind("lost", 1, 3s));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 390ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.count("lost"), 1u);
  EXPECT_FALSE(link->isReady());
}

}  // namespace

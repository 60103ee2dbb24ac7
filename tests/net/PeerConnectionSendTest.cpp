#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "LinkTestKit.h"
#include "support/RawWebSocketClient.h"
#include "control/CommandMessage.h"
#include "runtime/WorkerPool.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

// Larger than what the loopback socket buffers of both ends can hold, so while the far side does
// not read, this frame stays in flight.
constexpr std::size_t stuckFrameSize = 15 * 1024 * 1024;

struct StalledReader : ::testing::Test {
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

// Keyframes offered once the request shows every earlier offer has reached the link's queue: both
// video slots are taken and no video task is ahead of them, so they wait outside the queue until
// the next offer's task or the completion of the frame in flight puts the newest one in place.
struct KeyframesWhileSlotsTaken {
  bool thenAnInterFrame;
  std::vector<std::string> expected;
};

class StalledReaderKeyframes : public StalledReader,
                               public ::testing::WithParamInterface<KeyframesWhileSlotsTaken> {};

TEST_P(StalledReaderKeyframes, TheNewestReplacesTheBacklogAndStaysAheadOfLaterFrames) {
  sendVideo(true, stuckFrameSize, 1);
  sendVideo(false, 1000, 2);  // waits
  sendVideo(false, 1000, 3);  // waits
  sendVideo(false, 1000, 4);  // no room: dropped, keyframe requested
  ASSERT_TRUE(events.waitForKind("keyframe"));
  sendVideo(true, 1000, 5);
  sendVideo(true, 1000, 6);
  if (GetParam().thenAnInterFrame) sendVideo(false, 1000, 7);

  EXPECT_EQ(readAll(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, StalledReaderKeyframes,
    ::testing::Values(KeyframesWhileSlotsTaken{false, {"video 1", "video 6"}},
                      KeyframesWhileSlotsTaken{true, {"video 1", "video 6", "video 7"}}),
    [](const auto& info) { return info.param.thenAnInterFrame ? "ThenAnInterFrame" : "Alone"; });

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


}  // namespace

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "LinkTestKit.h"
#include "support/RawWebSocketClient.h"
#include "control/ClassroomTestContext.h"
#include "control/CommandMessage.h"
#include "packets/RawAudioPacket.h"
#include "support/DiagLogCapture.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

enum class Ending { peerDisconnects, peerSendsCloseFrame, localClose, oversizedMessage };

class ConnectionLostOnce : public ::testing::TestWithParam<Ending> {};

TEST_P(ConnectionLostOnce, LinkLossIsReportedExactlyOnce) {
  DiagLogCapture log;
  LinkServer server;
  RawWebSocketClient client(server.port());
  LinkEvents events;
  auto link = server.nextReadyLink(events);
  ASSERT_NE(link, nullptr);

  switch (GetParam()) {
    case Ending::peerDisconnects: client.disconnect(); break;
    case Ending::peerSendsCloseFrame: client.sendCloseFrame(); break;
    case Ending::localClose: link->close(); break;
    case Ending::oversizedMessage:
      client.sendBinary(std::vector<std::uint8_t>(16 * 1024 * 1024 + 1, 1));
      break;
  }
  // Generous: under the sanitizers, masking and sending 16 MiB alone takes seconds.
  ASSERT_TRUE(events.waitForKind("lost", 1, 30s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(events.count("lost"), 1u);
  EXPECT_FALSE(link->isReady());
  EXPECT_TRUE(link->isClosedState());
  if (GetParam() == Ending::oversizedMessage) {
    EXPECT_TRUE(log.mentions("PeerConnection 接收中斷: "));
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, ConnectionLostOnce,
                         ::testing::Values(Ending::peerDisconnects, Ending::peerSendsCloseFrame,
                                           Ending::localClose, Ending::oversizedMessage));

TEST(PeerConnectionReceiveTest, ACommandTheClassroomGateRefusesIsReportedToTheLinksOwner) {
  ClassroomTestContext classroom({"orvessa-student", "--classroom-pin", "2468"});
  classroom.install();
  DiagLogCapture log;
  LinkServer server;
  RawWebSocketClient client(server.port());
  LinkEvents events;
  auto link = server.nextReadyLink(events);
  ASSERT_NE(link, nullptr);

  // A teacher without the PIN: its lock carries no tag.
  client.sendBinary(bytesOf(R"({"type":"lock","senderID":"t","senderName":"Teacher","timestamp":1})"));
  ASSERT_TRUE(events.waitForKind("refused"));
  EXPECT_EQ(events.count("command"), 0u);
  EXPECT_EQ(events.all().back().text, "⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=Teacher");
  // The diagnostic log keeps its line.
  EXPECT_TRUE(log.mentions("⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=Teacher"));
}

TEST(PeerConnectionReceiveTest, AHugeFrameHeaderOrAStalledHalfFrameNeverBlocksOtherLinks) {
  PeerLinkParameters quickToGiveUp;
  quickToGiveUp.webSocket.idleTimeout = std::chrono::milliseconds(1000);
  LinkServer server(quickToGiveUp);
  // A raw TCP peer that upgrades, then announces a 100 MiB frame and stalls half way.
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket raw(context);
  raw.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  boost::asio::write(raw, boost::asio::buffer(upgrade));
  LinkEvents stalledEvents;
  auto stalled = server.nextReadyLink(stalledEvents);
  ASSERT_NE(stalled, nullptr);
  // Masked binary frame, 64-bit length 100 MiB, then a few payload bytes.
  std::vector<std::uint8_t> header = {0x82, 0xFF, 0, 0, 0, 0, 0x06, 0x40, 0, 0, 1, 2, 3, 4, 5, 6};
  boost::asio::write(raw, boost::asio::buffer(header));

  RawWebSocketClient healthy(server.port());
  LinkEvents otherEvents;
  auto other = server.nextReadyLink(otherEvents);
  ASSERT_NE(other, nullptr);
  healthy.sendBinary(bytesOf("FZFRstill here"));
  ASSERT_TRUE(otherEvents.waitForKind("frame"));
  // The announced 100 MiB exceed the 16 MiB limit: that link ends once the silent peer has had
  // its idle time to answer; the process and the other link go on.
  ASSERT_TRUE(stalledEvents.waitForKind("lost", 1, 5s));
  healthy.sendBinary(bytesOf("FZFRstill here"));
  ASSERT_TRUE(otherEvents.waitForKind("frame", 2));
  EXPECT_EQ(stalledEvents.count("frame"), 0u);
}

}  // namespace

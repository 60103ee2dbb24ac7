#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "LinkTestKit.h"
#include "RawWebSocketClient.h"
#include "control/CommandMessage.h"
#include "multicast/MulticastFormat.h"
#include "support/DiagLogCapture.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

std::vector<std::uint8_t> withMagic(const std::string& magic, std::size_t totalLength,
                                    std::uint8_t fill = 0x2a) {
  std::vector<std::uint8_t> bytes(totalLength, fill);
  std::copy(magic.begin(), magic.begin() + std::min(magic.size(), totalLength), bytes.begin());
  return bytes;
}

std::vector<std::uint8_t> pingJSON() {
  return *CommandMessage(CommandType::ping, "teacher-1", "Teacher", "42").encoded();
}

std::vector<std::uint8_t> airPlayAudio() {
  AirPlayAudioPacket packet;
  packet.sampleRate = 48000;
  packet.channels = 2;
  packet.bits = 16;
  packet.isInterleaved = true;
  packet.pcm = {1, 2, 3, 4};
  return packet.pack();
}

std::vector<std::uint8_t> multiDisplay() {
  MultiDisplayStreamPacket packet;
  packet.displayID = 7;
  packet.isKeyframe = true;
  packet.width = 1920;
  packet.height = 1080;
  packet.videoData = {9, 8, 7};
  return packet.pack();
}

std::vector<std::uint8_t> rawAudio(double rate) {
  return MulticastFormat::packAudio(std::vector<std::uint8_t>{5, 6, 7, 8},
                                    AudioFormatInfo{rate, 2, 16, false, true});
}

struct ReceiveCase {
  std::string name;
  std::vector<std::uint8_t> message;
  bool asText;
  std::vector<std::string> unsetCallbacks;
  std::string expectedKind;  // empty: dropped
  std::vector<std::uint8_t> expectedBytes;
};

// Each message is followed by a sentinel frame; once the sentinel is seen, anything the message
// produced has been classified before it.
TEST(PeerConnectionReceiveTest, ClassifiesEachMessageByMagicAndMinimumLength) {
  const std::vector<ReceiveCase> cases = {
      {"FZFR of 4 bytes is not a frame and not JSON", bytesOf("FZFR"), false, {}, "", {}},
      {"FZFR plus one byte is a one-byte frame", bytesOf("FZFRx"), false, {}, "frame", bytesOf("x")},
      {"FZT2 of 17 bytes is dropped", withMagic("FZT2", 17), false, {}, "", {}},
      {"FZT2 of 18 bytes goes whole to onFZT2", withMagic("FZT2", 18), false, {}, "fzt2",
       withMagic("FZT2", 18)},
      {"FZT2 without onFZT2 gives onFrame the bytes after the header", withMagic("FZT2", 18),
       false, {"fzt2"}, "frame", {0x2a}},
      {"FZAU with sample rate 0 is dropped, not tried as JSON", rawAudio(0), false, {}, "", {}},
      {"FZAU delivers its PCM", rawAudio(44100), false, {}, "audio", {5, 6, 7, 8}},
      {"FZS2 of 15 bytes is dropped", withMagic("FZS2", 15), false, {}, "", {}},
      {"FZS2 of 16 bytes is sound-cast audio", withMagic("FZS2", 16), false, {}, "soundcast",
       withMagic("FZS2", 16)},
      {"APAU is decoded", airPlayAudio(), false, {}, "airplay", {1, 2, 3, 4}},
      {"APVD goes to onMultiDisplayFrame", multiDisplay(), false, {}, "multidisplay", {9, 8, 7}},
      {"APVD with only onFrame gives the video data", multiDisplay(), false, {"multidisplay"},
       "frame", {9, 8, 7}},
      {"a text frame holding FZFR is handled as binary", bytesOf("FZFRab"), true, {}, "frame",
       bytesOf("ab")},
      {"JSON of a command reaches onCommand", pingJSON(), false, {}, "command", {}},
      {"garbage is dropped and the link stays", bytesOf("{not json"), false, {}, "", {}},
  };
  LinkServer server;
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    RawWebSocketClient client(server.port());
    LinkEvents events;
    auto link = server.nextReadyLink(events, testCase.unsetCallbacks);
    ASSERT_NE(link, nullptr);

    if (testCase.asText) {
      client.sendText(std::string(testCase.message.begin(), testCase.message.end()));
    } else {
      client.sendBinary(testCase.message);
    }
    client.sendBinary(bytesOf("FZFRsentinel"));
    ASSERT_TRUE(events.waitFor([](const auto& all) {
      return std::any_of(all.begin(), all.end(),
                         [](auto& e) { return e.kind == "frame" && e.bytes == bytesOf("sentinel"); });
    }));
    std::this_thread::sleep_for(30ms);  // callbacks on the other queues have run by now

    std::vector<LinkEvents::Event> produced;
    for (const auto& event : events.all()) {
      if (event.kind == "state" || event.bytes == bytesOf("sentinel")) continue;
      produced.push_back(event);
    }
    if (testCase.expectedKind.empty()) {
      EXPECT_TRUE(produced.empty()) << produced.front().kind;
    } else {
      ASSERT_EQ(produced.size(), 1u);
      EXPECT_EQ(produced[0].kind, testCase.expectedKind);
      if (testCase.expectedKind == "command") {
        EXPECT_EQ(produced[0].text, "42");
      } else {
        EXPECT_EQ(produced[0].bytes, testCase.expectedBytes);
      }
    }
    EXPECT_TRUE(link->isReady());
    link->close();
  }
}

TEST(PeerConnectionReceiveTest, WireFrameHelpersReadTheKeyframeFlag) {
  auto packed = PeerConnection::packWireFrame(h264Record(true, 10, 0));
  EXPECT_TRUE(packed.isH264);
  EXPECT_TRUE(packed.isKeyframe);
  EXPECT_EQ(std::string(packed.wireData.begin(), packed.wireData.begin() + 8), "FZFRFZHV");
  EXPECT_FALSE(PeerConnection::packWireFrame(h264Record(false, 10, 0)).isKeyframe);
  auto notH264 = PeerConnection::packWireFrame(bytesOf("JPEG"));
  EXPECT_FALSE(notH264.isH264);
  EXPECT_TRUE(notH264.isKeyframe);

  auto tier2 = withMagic("FZT2", 22, 0);
  std::copy_n("FZHV", 4, tier2.begin() + 17);
  tier2[21] = 0;
  EXPECT_FALSE(PeerConnection::inspectWireFrame(tier2).isKeyframe);
  EXPECT_TRUE(PeerConnection::inspectWireFrame(tier2).isH264);
  tier2.resize(21);
  EXPECT_TRUE(PeerConnection::inspectWireFrame(tier2).isKeyframe);
  EXPECT_FALSE(PeerConnection::inspectWireFrame(tier2).isH264);
}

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

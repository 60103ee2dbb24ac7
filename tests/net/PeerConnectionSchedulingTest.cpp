// The link's send rules and message classification, on the manual scheduler against a transport
// the test drives: in-flight and pending limits, audio ahead of video, keyframe replacement and
// request spacing, commands held until ready, the close paths, and what each received message
// becomes. Real sockets are left to the tests where the socket is the point.

#include <gtest/gtest.h>

#include "FakeWebSocketTransport.h"
#include "LinkTestKit.h"
#include "control/CommandMessage.h"
#include "net/PeerConnection.h"
#include "packets/RawAudioPacket.h"
#include "runtime/ManualScheduler.h"
#include "support/DiagLogCapture.h"
#include "support/DiagLogCapture.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

// A link over the fake transport, every queue on one manual scheduler.
struct LinkWorld {
  ManualScheduler scheduler;
  std::shared_ptr<SerialQueue> io = scheduler.makeQueue("orvessa.peer.io");
  std::shared_ptr<FakeWebSocketTransport> transport = std::make_shared<FakeWebSocketTransport>(io);
  std::shared_ptr<PeerConnection> link = PeerConnection::make(
      PeerConnection::Mode::server, transport, io, scheduler.makeQueue("main"), scheduler);
  LinkEvents events;

  void startReady(const std::vector<std::string>& skip = {}) {
    events.attach(*link, skip);
    link->start();
    transport->becomeReady();
    scheduler.runUntilIdle();
  }
  void video(bool key, std::uint8_t tag, std::size_t size = 1000) {
    link->sendFrame(h264Record(key, size, tag));
    scheduler.runUntilIdle();
  }
  void audio(const std::string& text) {
    link->sendPrepackedAudio(makeSharedBytes(bytesOf(text)));
    scheduler.runUntilIdle();
  }
  void completeAll() {
    while (transport->completeOldestWrite()) scheduler.runUntilIdle();
  }
};

struct ScheduledLink : ::testing::Test, LinkWorld {};

TEST_F(ScheduledLink, TwoFramesGoInFlightTwoWaitAndTheRestWaitForAKeyframeWithOneRequest) {
  startReady();
  for (std::uint8_t tag = 1; tag <= 6; ++tag) video(tag == 1, tag);
  EXPECT_EQ(transport->written(), (std::vector<std::string>{"video 1", "video 2"}));
  EXPECT_EQ(events.count("keyframe"), 1u);  // frame 5 found no room; frame 6 waits for a key

  completeAll();
  EXPECT_EQ(transport->written(),
            (std::vector<std::string>{"video 1", "video 2", "video 3", "video 4"}));
  video(false, 7);  // still waiting for a keyframe: dropped
  video(true, 8);
  completeAll();
  EXPECT_EQ(transport->written().back(), "video 8");
  EXPECT_EQ(transport->written().size(), 5u);
}

TEST_F(ScheduledLink, InFlightBytesHoldASecondLargeFrameBack) {
  startReady();
  video(true, 1, 200 * 1024);
  video(false, 2, 100 * 1024);  // 300 KiB would be in flight: waits
  EXPECT_EQ(transport->written(), (std::vector<std::string>{"video 1"}));
  transport->completeOldestWrite();
  scheduler.runUntilIdle();
  EXPECT_EQ(transport->written(), (std::vector<std::string>{"video 1", "video 2"}));
}

// How many inter frames a link takes behind a keyframe while nothing completes, before it drops
// one and asks for a keyframe. Behind a keyframe larger than the in-flight byte limit (a
// high-rate stream: 1.5 MB keyframes and 131 KB inter frames at 37 Mbit/s), a healthy reader
// needs time to take the burst in: the link holds about one keyframe more, at most half a second
// of frames. Small keyframes, and keyframes beyond any real picture, keep the plain limits.
struct BurstCase {
  const char* name;
  std::size_t keyframeSize;
  std::size_t interFrameSize;
  std::size_t framesTaken;
  friend void PrintTo(const BurstCase& burst, std::ostream* out) { *out << burst.name; }
};

class LinkBehindAKeyframe : public ::testing::TestWithParam<BurstCase>, public LinkWorld {};

TEST_P(LinkBehindAKeyframe, TakesFramesUpToItsRoomThenDropsAndAsksOnce) {
  const auto& burst = GetParam();
  startReady();
  video(true, 1, burst.keyframeSize);
  for (std::size_t i = 0; i < 40; ++i) video(false, static_cast<std::uint8_t>(2 + i), burst.interFrameSize);
  EXPECT_EQ(events.count("keyframe"), 1u);
  completeAll();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i <= burst.framesTaken; ++i) expected.push_back("video " + std::to_string(1 + i));
  EXPECT_EQ(transport->written(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, LinkBehindAKeyframe,
    ::testing::Values(
        // One joins the keyframe in flight, two wait.
        BurstCase{"SmallKeyframe", 1000, 1000, 3},
        // One joins the keyframe in flight, fifteen wait: 2.0 MB, half a second of frames.
        BurstCase{"HighRateStream", 1'500'000, 131'359, 16},
        // However small the frames, no more than half a second of them wait.
        BurstCase{"LargeKeyframeTinyFrames", 1'500'000, 1000, 16},
        // Bytes bound large frames: 512 KiB plus the keyframe's size hold five.
        BurstCase{"LargeKeyframeLargeFrames", 1'500'000, 400'000, 5},
        // A keyframe beyond any real picture is given no room: it goes alone, two wait.
        BurstCase{"OversizedKeyframe", 5 * 1024 * 1024, 1000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScheduledLink, AKeyframeReplacesWaitingFramesAndAnEarlierWaitingKeyframe) {
  startReady();
  video(true, 1);
  video(false, 2);
  video(false, 3);  // waits
  video(false, 4);  // waits
  video(true, 5);   // replaces 3 and 4
  video(true, 6);   // replaces 5
  completeAll();
  EXPECT_EQ(transport->written(), (std::vector<std::string>{"video 1", "video 2", "video 6"}));
}

TEST_F(ScheduledLink, KeyframeRequestsAreSpacedTwoSecondsApart) {
  startReady();
  auto overflow = [&](std::uint8_t key) {
    video(true, key);  // nothing completes, so this keyframe waits behind the two in flight
    video(false, 20);
    video(false, 21);
    video(false, 22);  // no room: a request unless one went out in the last 2 s
  };
  video(true, 1);
  video(false, 2);
  overflow(3);
  EXPECT_EQ(events.count("keyframe"), 1u);
  scheduler.advance(1s);
  overflow(4);
  scheduler.advance(900ms);
  overflow(5);
  EXPECT_EQ(events.count("keyframe"), 1u);
  scheduler.advance(100ms);
  overflow(6);
  EXPECT_EQ(events.count("keyframe"), 2u);
}

TEST_F(ScheduledLink, AudioGoesAheadOfVideoAndDropsItsOldestWhenBehind) {
  startReady();
  video(true, 1);
  video(false, 2);
  video(false, 3);  // waits behind the two frames in flight
  for (int i = 0; i < 120; ++i) audio("audio " + std::to_string(i));
  completeAll();

  std::vector<std::string> expected = {"video 1", "video 2"};
  // 48 packets went in flight at once; of the 72 after them only the newest 64 waited.
  for (int i = 0; i < 48; ++i) expected.push_back("audio " + std::to_string(i));
  for (int i = 56; i < 120; ++i) expected.push_back("audio " + std::to_string(i));
  expected.push_back("video 3");
  EXPECT_EQ(transport->written(), expected);
}

TEST_F(ScheduledLink, CommandsWaitForReadyInOrderUpToTheirLimitAndMediaBeforeReadyIsDropped) {
  events.attach(*link);
  link->start();
  for (int i = 0; i < 70; ++i) {
    link->send(CommandMessage(CommandType::ping, "t", "T", std::to_string(i)));
  }
  link->sendFrame(h264Record(true, 1000, 1));
  audio("early audio");
  scheduler.runUntilIdle();
  EXPECT_TRUE(transport->written().empty());

  transport->becomeReady();
  scheduler.runUntilIdle();
  const auto written = transport->written();
  ASSERT_EQ(written.size(), PeerConnection::maxPendingCommands);
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(CommandMessage::decode(written[i])->payload(), std::to_string(i));
  }
}

TEST_F(ScheduledLink, SendAndCloseOnAReadyLinkSendsTheMessageThenCloseCode1000ThenEnds) {
  startReady();
  link->sendAndClose(CommandMessage(CommandType::pong, "s", "S", "bye"), 0.05);
  scheduler.runUntilIdle();
  completeAll();
  ASSERT_EQ(transport->written().size(), 2u);
  EXPECT_EQ(CommandMessage::decode(transport->written()[0])->payload(), "bye");
  EXPECT_EQ(transport->written()[1], "close 1000");
  EXPECT_FALSE(transport->isCancelled());
  scheduler.advance(50ms);
  EXPECT_TRUE(transport->isCancelled());
  EXPECT_EQ(events.count("lost"), 1u);
}

TEST_F(ScheduledLink, SendAndCloseOnALinkThatNeverBecomesReadyGivesUpAfterTheSafetyDelay) {
  events.attach(*link);
  link->start();
  link->sendAndClose(CommandMessage(CommandType::pong, "s", "S", "bye"), 0.05);
  scheduler.advance(399ms);
  EXPECT_FALSE(transport->isCancelled());
  scheduler.advance(1ms);
  EXPECT_TRUE(transport->isCancelled());
  EXPECT_TRUE(link->isClosedState());
  EXPECT_TRUE(transport->written().empty());
}

TEST_F(ScheduledLink, APeerThatNeverReadsItsRepliesLosesTheLinkNotTheStudentItsMemory) {
  DiagLogCapture log;
  startReady();
  const auto reply = CommandMessage(CommandType::pong, "s", "S", std::string(10 << 20, 'p'));
  link->send(reply);
  link->send(reply);
  link->send(reply);
  scheduler.runUntilIdle();
  EXPECT_EQ(transport->writesInFlight(), 3u);
  EXPECT_FALSE(transport->isCancelled());

  transport->completeOldestWrite();  // the peer read one: room again
  scheduler.runUntilIdle();
  link->send(reply);
  scheduler.runUntilIdle();
  EXPECT_FALSE(transport->isCancelled());

  link->send(reply);  // 40 MiB would wait for a peer that reads nothing
  scheduler.runUntilIdle();
  EXPECT_TRUE(transport->isCancelled());
  EXPECT_EQ(events.count("lost"), 1u);
  EXPECT_TRUE(log.mentions("對方未讀取回覆"));
}

TEST(PeerConnectionReceiveRules, ALinkStopsReadingWhileHugeCommandsWaitToBeHandled) {
  ManualScheduler linkQueues;
  ManualScheduler mainQueue;  // runs only when the test says, like a busy main queue
  auto io = linkQueues.makeQueue("orvessa.peer.io");
  auto transport = std::make_shared<FakeWebSocketTransport>(io);
  auto link = PeerConnection::make(PeerConnection::Mode::server, transport, io,
                                   mainQueue.makeQueue("main"), linkQueues);
  std::vector<std::size_t> handled;
  PeerLink::Callbacks callbacks;
  callbacks.onCommand = [&](const CommandMessage& message) {
    handled.push_back(message.payload()->size());
  };
  link->setCallbacks(callbacks);
  link->start();
  transport->becomeReady();
  const auto ping = [](std::size_t size) {
    return *CommandMessage(CommandType::ping, "t", "T", std::string(size, 'p')).encoded();
  };
  transport->deliver(ping(20 << 20));
  transport->deliver(ping(20 << 20));  // 40 MiB now wait for the main queue: reading stops
  transport->deliver(ping(1));
  linkQueues.runUntilIdle();
  mainQueue.runUntilIdle();
  EXPECT_EQ(handled.size(), 2u);  // the third was not read

  linkQueues.runUntilIdle();  // handled: reading goes on
  mainQueue.runUntilIdle();
  EXPECT_EQ(handled, (std::vector<std::size_t>{20 << 20, 20 << 20, 1}));
}

TEST_F(ScheduledLink, LossIsReportedOnceWhateverEndsTheLink) {
  startReady();
  transport->peerCloses();
  link->close();
  scheduler.runUntilIdle();
  EXPECT_EQ(events.count("lost"), 1u);
  EXPECT_TRUE(link->isClosedState());
  EXPECT_FALSE(link->isReady());
}

TEST(ScheduledLinkEnd, OnlyALinkThatBreaksIsLoggedAsAFailure) {
  struct Case {
    const char* name;
    std::function<void(LinkWorld&)> end;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"our goodbye, then the read under way is cut short",
       [](LinkWorld& world) {
         world.link->sendAndClose(CommandMessage(CommandType::streamStop, "t", "T"));
         world.scheduler.runUntilIdle();
         world.completeAll();
         world.transport->receiveFails("Operation canceled");
         world.transport->fails("Operation canceled");
       },
       {}},
      {"the peer's goodbye, then the write under way is cut short",
       [](LinkWorld& world) {
         world.link->send(CommandMessage(CommandType::pong, "s", "S"));
         world.scheduler.runUntilIdle();
         world.transport->peerCloses();
         world.scheduler.runUntilIdle();
         world.transport->fails("Operation canceled");
       },
       {}},
      {"the link breaks",
       [](LinkWorld& world) {
         world.transport->receiveFails("Connection reset by peer");
         world.transport->fails("Connection reset by peer");
       },
       {"PeerConnection 接收中斷: Connection reset by peer",
        "PeerConnection 連線失敗: Connection reset by peer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagLogCapture log;
    LinkWorld world;
    world.startReady();
    c.end(world);
    world.scheduler.runUntilIdle();
    EXPECT_EQ(world.events.count("lost"), 1u);
    EXPECT_EQ(log.messages(), c.logged);
  }
}

std::vector<std::uint8_t> withMagic(const std::string& magic, std::size_t totalLength) {
  std::vector<std::uint8_t> bytes(totalLength, 0x2a);
  std::copy(magic.begin(), magic.begin() + std::min(magic.size(), totalLength), bytes.begin());
  return bytes;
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
  return RawAudioPacket::pack(std::vector<std::uint8_t>{5, 6, 7, 8},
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

TEST(PeerConnectionReceiveRules, ClassifiesEachMessageByMagicAndMinimumLength) {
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
      {"JSON of a command reaches onCommand",
       *CommandMessage(CommandType::ping, "teacher-1", "Teacher", "42").encoded(), false, {},
       "command", {}},
      {"garbage is dropped and the link stays", bytesOf("{not json"), false, {}, "", {}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    LinkWorld world;
    world.startReady(testCase.unsetCallbacks);
    world.transport->deliver(testCase.message, testCase.asText);
    world.scheduler.runUntilIdle();

    std::vector<LinkEvents::Event> produced;
    for (const auto& event : world.events.all()) {
      if (event.kind != "state") produced.push_back(event);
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
    EXPECT_TRUE(world.link->isReady());
  }
}

}  // namespace

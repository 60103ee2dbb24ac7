#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "FakeMulticastReceiver.h"
#include "FakePeerLink.h"
#include "multicast/MulticastTransport.h"
#include "node/StreamControl.h"
#include "runtime/ManualScheduler.h"
#include "system/DisplayKeepAlive.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

struct StreamHarness {
  ManualScheduler scheduler;
  DisplayKeepAlive keepAlive;
  std::shared_ptr<FakeMulticastReceiver> audioPort = std::make_shared<FakeMulticastReceiver>();
  std::vector<std::shared_ptr<PeerLink>> links;
  std::vector<std::string> calls;  // what the stream asked of video, sound and picture
  std::vector<std::string> log;
  std::vector<std::string> diagnostics;
  std::vector<std::string> changes;
  std::vector<PeerLink*> keyframeRequests;
  std::vector<std::uint32_t> teacherAddresses;
  std::optional<MulticastAdmission> videoSources;  // none: never told
  std::optional<std::array<std::uint8_t, 32>> classroomKey;  // none: no PIN
  StreamControl stream{{
      .startUnicastVideo = [this] { calls.push_back("unicast"); },
      .startMulticastVideo = [this] { calls.push_back("multicast"); },
      .acceptMulticastVideoFrom = [this](MulticastAdmission admission) {
        videoSources = std::move(admission);
      },
      .stopVideo = [this] { calls.push_back("stop video"); },
      .startAudio = [this] { calls.push_back("start audio"); },
      .stopAudio = [this] { calls.push_back("stop audio"); },
      .playMulticastAudio = [this](Bytes) { calls.push_back("play"); },
      .clearPicture = [this] { calls.push_back("clear picture"); },
      .keepAlive = keepAlive,
      .multicastAudio = audioPort,
      .receiverQueue = scheduler.makeQueue("receivers"),
      .log = [this](std::string line) { log.push_back(std::move(line)); },
      .diagnostic = [this](std::string line) { diagnostics.push_back(std::move(line)); },
      .changed = [this](std::string_view field) { changes.emplace_back(field); },
      .teacherLinks = [this] { return links; },
      .teacherSources = [this] { return teacherAddresses; },
      .sendKeyframeRequest = [this](const std::shared_ptr<PeerLink>& link) {
        keyframeRequests.push_back(link.get());
      },
      .classroomKey = [this] { return classroomKey; },
  }};
};

struct StreamControlTest : ::testing::Test, StreamHarness {};

TEST_F(StreamControlTest, RepeatedStartsHoldTheDisplaysAwakeOnceAndStopReleasesThemOnce) {
  stream.start(std::nullopt);
  stream.start(std::string("Multicast"));  // only the exact word means multicast
  stream.firstFrameArrived();
  EXPECT_EQ(calls, (std::vector<std::string>{"unicast", "unicast"}));
  EXPECT_TRUE(stream.isBroadcasting());
  EXPECT_EQ(keepAlive.refCount(), 1);

  stream.stopAll();
  stream.stopAll();
  EXPECT_FALSE(stream.isBroadcasting());
  EXPECT_EQ(keepAlive.refCount(), 0);
}

TEST_F(StreamControlTest, MulticastStartJoinsTheAudioPortAndStopLeavesIt) {
  stream.start(std::string("multicast"));
  EXPECT_EQ(calls, (std::vector<std::string>{"multicast", "start audio"}));
  EXPECT_FALSE(audioPort->joinedPort);  // joined on the receivers' queue, not the caller's
  scheduler.runUntilIdle();
  EXPECT_EQ(audioPort->joinedPort, MulticastTransport::audioPort);
  EXPECT_EQ(log.back(), "組播畫面與音訊接收已啟動（239.255.42.99:7100）");
  audioPort->arrive(Bytes{1, 2, 3});
  EXPECT_EQ(calls.back(), "play");

  calls.clear();
  stream.stopAll();
  scheduler.runUntilIdle();
  EXPECT_FALSE(audioPort->joinedPort);
  EXPECT_EQ(calls, (std::vector<std::string>{"stop video", "stop audio", "clear picture"}));
  EXPECT_EQ(keepAlive.refCount(), 0);
}

TEST_F(StreamControlTest, MulticastIsTakenOnlyFromTheTeacherSourcesAsTheyAreNow) {
  const std::uint32_t first = htonl(0x0A000005);   // 10.0.0.5
  const std::uint32_t second = htonl(0x0A000006);  // 10.0.0.6
  teacherAddresses = {first};
  stream.start(std::string("multicast"));
  EXPECT_EQ(videoSources, std::vector<std::uint32_t>{first});
  EXPECT_EQ(audioPort->accepted, std::vector<std::uint32_t>{first});
  EXPECT_EQ(diagnostics.back(), "組播畫面與音訊只接收教師位址：10.0.0.5");

  teacherAddresses = {first, second};
  stream.teacherLinksChanged();
  EXPECT_EQ(videoSources, (std::vector<std::uint32_t>{first, second}));
  EXPECT_EQ(audioPort->accepted, (std::vector<std::uint32_t>{first, second}));

  // No teacher left: nobody, rather than everybody.
  teacherAddresses.clear();
  stream.teacherLinksChanged();
  EXPECT_EQ(videoSources, std::vector<std::uint32_t>{});
  EXPECT_EQ(audioPort->accepted, std::vector<std::uint32_t>{});
  stream.start(std::string("multicast"));
  EXPECT_EQ(diagnostics.back(), "組播畫面與音訊只接收教師位址：（無）");
}

TEST_F(StreamControlTest, ASignedStartUnderAPINTakesOnlyTheStreamsTaggedDatagrams) {
  classroomKey.emplace().fill(0x5a);
  const std::uint32_t teacher = htonl(0x0A000005);
  teacherAddresses = {teacher};
  stream.start(std::string("multicast;signed=00000000000000aa"));
  const auto signedAdmission = MulticastAdmission::signedStream({*classroomKey, 0xaa});
  EXPECT_EQ(videoSources, signedAdmission);
  EXPECT_EQ(audioPort->accepted, signedAdmission);
  EXPECT_EQ(calls, (std::vector<std::string>{"multicast", "start audio"}));
  EXPECT_EQ(diagnostics.back(), "組播畫面與音訊只接收本串流簽章有效的資料包（串流 00000000000000aa）");
  scheduler.runUntilIdle();
  EXPECT_EQ(log.back(), "組播畫面與音訊接收已啟動（239.255.42.99:7100）");

  // Teacher links coming and going change nothing: the tag is what counts, not the address.
  teacherAddresses = {};
  stream.teacherLinksChanged();
  EXPECT_EQ(videoSources, signedAdmission);
  EXPECT_EQ(audioPort->accepted, signedAdmission);

  // The teacher's plain "multicast" (signed like every command under the PIN) goes back to the
  // teacher's addresses.
  teacherAddresses = {teacher};
  stream.start(std::string("multicast"));
  EXPECT_EQ(videoSources, std::vector<std::uint32_t>{teacher});
  EXPECT_EQ(audioPort->accepted, std::vector<std::uint32_t>{teacher});
}

TEST_F(StreamControlTest, SignedFieldsThatCannotBeHonouredNeverOpenTheGroupToEveryone) {
  struct Case {
    const char* what;
    bool pin;
    std::vector<std::string> payloads;  // in order; the last one is judged
    std::vector<std::string> expectedCalls;
    std::optional<MulticastAdmission> expectedAdmission;
    std::string expectedDiagnostic;
  };
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  const std::uint32_t teacher = htonl(0x0A000005);
  const std::vector<Case> cases = {
      {"a malformed field is refused, not read as plain multicast", true,
       {"multicast;signed=00aa"}, {}, std::nullopt,
       "⚠️ 已拒絕簽章欄位格式錯誤的串流開始指令：multicast;signed=00aa"},
      {"a malformed field without a PIN too", false,
       {"multicast;signed=zzzzzzzzzzzzzzzz"}, {}, std::nullopt,
       "⚠️ 已拒絕簽章欄位格式錯誤的串流開始指令：multicast;signed=zzzzzzzzzzzzzzzz"},
      {"without a PIN there is no key: the teacher's addresses, as for plain multicast", false,
       {"multicast;signed=00000000000000aa"}, {"multicast", "start audio"},
       MulticastAdmission(std::vector<std::uint32_t>{teacher}),
       "組播畫面與音訊只接收教師位址：10.0.0.5"},
      {"an ended stream is not opened again by its recorded start", true,
       {"multicast;signed=00000000000000aa", "STOP", "multicast;signed=00000000000000aa"}, {},
       std::nullopt, "⚠️ 已拒絕重新開啟已結束簽章串流的串流開始指令（串流 00000000000000aa）"},
      {"nor one another stream replaced", true,
       {"multicast;signed=00000000000000aa", "multicast;signed=00000000000000bb",
        "multicast;signed=00000000000000aa"},
       {}, std::nullopt, "⚠️ 已拒絕重新開啟已結束簽章串流的串流開始指令（串流 00000000000000aa）"},
      {"a new stream after a stop is taken", true,
       {"multicast;signed=00000000000000aa", "STOP", "multicast;signed=00000000000000bb"},
       {"multicast", "start audio"}, MulticastAdmission::signedStream({key, 0xbb}),
       "組播畫面與音訊只接收本串流簽章有效的資料包（串流 00000000000000bb）"},
      {"the same stream told again is still that stream", true,
       {"multicast;signed=00000000000000aa", "multicast;signed=00000000000000aa"},
       {"multicast", "start audio"}, MulticastAdmission::signedStream({key, 0xaa}),
       "組播畫面與音訊只接收本串流簽章有效的資料包（串流 00000000000000aa）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamHarness fixture;
    fixture.teacherAddresses = {teacher};
    if (c.pin) fixture.classroomKey = key;
    for (const auto& payload : c.payloads) {
      fixture.calls.clear();
      fixture.videoSources.reset();
      if (payload == "STOP") {
        fixture.stream.stopAll();
      } else {
        fixture.stream.start(payload);
      }
    }
    EXPECT_EQ(fixture.calls, c.expectedCalls) << c.what;
    EXPECT_EQ(fixture.videoSources, c.expectedAdmission) << c.what;
    ASSERT_FALSE(fixture.diagnostics.empty()) << c.what;
    EXPECT_EQ(fixture.diagnostics.back(), c.expectedDiagnostic) << c.what;
  }
}

TEST_F(StreamControlTest, UnicastStartIsAnnounced) {
  stream.start(std::string("unicast"));
  EXPECT_EQ(log, std::vector<std::string>{
                     "單播高清畫面接收已啟動（H.264 libavcodec 解碼 over WebSocket）"});
  EXPECT_EQ(changes, std::vector<std::string>{"isBroadcasting"});
  EXPECT_FALSE(audioPort->joinedPort);
}

TEST_F(StreamControlTest, KeyframeRequestsGoOnlyToOpenLinksAndOnlyDuringAStream) {
  auto open = std::make_shared<FakePeerLink>();
  auto closed = std::make_shared<FakePeerLink>();
  closed->closed = true;
  links = {open, closed};
  stream.keyframeNeeded();
  EXPECT_TRUE(keyframeRequests.empty());

  stream.start(std::nullopt);
  stream.keyframeNeeded();
  EXPECT_EQ(keyframeRequests, std::vector<PeerLink*>{open.get()});
}

TEST_F(StreamControlTest, TierChangesAreLoggedOnceAndAStopReturnsToPrimary) {
  stream.receivedTieredFrame(StreamTier::primary);
  EXPECT_TRUE(log.empty());
  stream.receivedTieredFrame(StreamTier::secondary);
  stream.receivedTieredFrame(StreamTier::secondary);
  EXPECT_EQ(stream.activeStreamTier(), StreamTier::secondary);
  EXPECT_EQ(log, std::vector<std::string>{"學生端串流層級切換 StreamTier=secondary"});
  EXPECT_EQ(diagnostics, log);

  stream.degradedTo(StreamTier::primary);
  EXPECT_EQ(log.back(), "收到 relayDegrade 通知：StreamTier=primary");
  stream.degradedTo(StreamTier::secondary);
  stream.stopAll();
  EXPECT_EQ(stream.activeStreamTier(), StreamTier::primary);
}

}  // namespace

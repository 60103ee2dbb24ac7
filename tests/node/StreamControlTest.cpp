/*
 * Tests StreamControl through StreamHarness, which answers every callback in its configuration by
 * recording into plain vectors. start picks unicast or multicast from the payload, and multicast
 * joins the sound port on the receivers' queue. Sender admission for video and sound comes from
 * the current teacher addresses or, under a PIN with a signed field, from the classroom key and
 * stream tag. Each senderWatchRound a watch reads both ports' censuses and may take a single lone
 * sender until the stream stops. Tests advance the manual scheduler to run queued joins and watch
 * rounds.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "FakeMulticastReceiver.h"
#include "FakePeerLink.h"
#include "multicast/MulticastTransport.h"
#include "node/StreamControl.h"
#include "runtime/ManualScheduler.h"
#include "support/RecordingSystemActions.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

// The harness is a plain struct, so the table-driven tests build a fresh one for each case and no
// state carries over between cases.
struct StreamHarness {
  ManualScheduler scheduler;
  RecordingSystemActions systemActions;
  std::shared_ptr<FakeMulticastReceiver> audioPort = std::make_shared<FakeMulticastReceiver>();
  std::vector<std::shared_ptr<PeerLink>> links;
  std::vector<std::string> calls;  // what the stream asked of video, sound and picture
  std::vector<std::string> log;
  std::vector<std::string> diagnostics;
  std::vector<std::string> changes;
  std::vector<PeerLink*> keyframeRequests;
  std::vector<std::uint32_t> teacherAddresses;
  std::optional<MulticastAdmission> videoSources;  // none: never told
  MulticastSenderCensus videoCensus;  // who sent to the video port since the stream last looked
  std::optional<std::array<std::uint8_t, 32>> classroomKey;  // none: no PIN
  // Every callback records what was asked. videoSenderCensus uses std::exchange, so a census set
  // by play() is read by exactly one watch round and then emptied.
  StreamControl stream{{
      .startUnicastVideo = [this] { calls.push_back("unicast"); },
      .startMulticastVideo = [this] { calls.push_back("multicast"); },
      .acceptMulticastVideoFrom = [this](MulticastAdmission admission) {
        videoSources = std::move(admission);
      },
      .videoSenderCensus = [this] { return std::exchange(videoCensus, {}); },
      .stopVideo = [this] { calls.push_back("stop video"); },
      .startAudio = [this] { calls.push_back("start audio"); },
      .stopAudio = [this] { calls.push_back("stop audio"); },
      .playMulticastAudio = [this](Bytes) { calls.push_back("play"); },
      .clearPicture = [this] { calls.push_back("clear picture"); },
      .systemActions = systemActions,
      .multicastAudio = audioPort,
      .receiverQueue = scheduler.makeQueue("receivers"),
      .mainQueue = scheduler.makeQueue("main"),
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

// Inheriting the harness lets tests use stream, calls and the other members directly.
struct StreamControlTest : ::testing::Test, StreamHarness {};

TEST_F(StreamControlTest, RepeatedStartsHoldTheDisplaysAwakeOnceAndStopReleasesThemOnce) {
  stream.start(std::nullopt);
  // A payload of Multicast with a capital M counts as a plain start, so unicast starts a second
  // time. The displays are still held awake only once.
  stream.start(std::string("Multicast"));  // only the exact word means multicast
  stream.firstFrameArrived();
  EXPECT_EQ(calls, (std::vector<std::string>{"unicast", "unicast"}));
  EXPECT_TRUE(stream.isBroadcasting());
  EXPECT_EQ(systemActions.keepAwakeCount, 1);

  stream.stopAll();
  // The second stop releases nothing more, so the count ends at exactly 0.
  stream.stopAll();
  EXPECT_FALSE(stream.isBroadcasting());
  EXPECT_EQ(systemActions.keepAwakeCount, 0);
}

TEST_F(StreamControlTest, MulticastStartJoinsTheAudioPortAndStopLeavesIt) {
  stream.start(std::string("multicast"));
  EXPECT_EQ(calls, (std::vector<std::string>{"multicast", "start audio"}));
  EXPECT_FALSE(audioPort->joinedPort);  // joined on the receivers' queue, not the caller's
  scheduler.runUntilIdle();
  EXPECT_EQ(audioPort->joinedPort, MulticastTransport::audioPort);
  EXPECT_EQ(log.back(), "組播畫面與音訊接收已啟動（239.255.42.99:7100）");
  // A datagram arriving on the joined sound port goes straight to playMulticastAudio.
  audioPort->arrive(Bytes{1, 2, 3});
  EXPECT_EQ(calls.back(), "play");

  calls.clear();
  stream.stopAll();
  scheduler.runUntilIdle();
  EXPECT_FALSE(audioPort->joinedPort);
  // Stopping runs in this order: video, then sound, then the picture is cleared.
  EXPECT_EQ(calls, (std::vector<std::string>{"stop video", "stop audio", "clear picture"}));
  EXPECT_EQ(systemActions.keepAwakeCount, 0);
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
  // teacherLinksChanged reads teacherSources again and pushes the new list to both the video
  // admission and the sound port.
  stream.teacherLinksChanged();
  EXPECT_EQ(videoSources, (std::vector<std::uint32_t>{first, second}));
  EXPECT_EQ(audioPort->accepted, (std::vector<std::uint32_t>{first, second}));

  // No teacher left: nobody, rather than everybody.
  teacherAddresses.clear();
  stream.teacherLinksChanged();
  EXPECT_EQ(videoSources, std::vector<std::uint32_t>{});
  EXPECT_EQ(audioPort->accepted, std::vector<std::uint32_t>{});
  // A start with no teacher addresses says in its diagnostic that it takes none.
  stream.start(std::string("multicast"));
  EXPECT_EQ(diagnostics.back(), "組播畫面與音訊只接收教師位址：（無）");
}

TEST_F(StreamControlTest, ASignedStartUnderAPINTakesOnlyTheStreamsTaggedDatagrams) {
  classroomKey.emplace().fill(0x5a);
  const std::uint32_t teacher = htonl(0x0A000005);
  teacherAddresses = {teacher};
  // The sixteen hex digits after signed= are the stream tag. Together with the classroom key, that
  // tag forms the admission both ports receive.
  stream.start(std::string("multicast;signed=00000000000000aa"));
  const auto signedAdmission = MulticastAdmission::signedStream({*classroomKey, 0xaa});
  EXPECT_EQ(videoSources, signedAdmission);
  EXPECT_EQ(audioPort->accepted, signedAdmission);
  EXPECT_EQ(calls, (std::vector<std::string>{"multicast", "start audio"}));
  EXPECT_EQ(diagnostics.back(), "組播畫面與音訊只接收本串流簽章有效的封包（串流 00000000000000aa）");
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
  // Each case gets its own harness. calls and videoSources are reset before every payload, so only
  // the effects of the last payload remain to compare.
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  const std::uint32_t teacher = htonl(0x0A000005);
  // A short signed field and a sixteen-character field of non-hex letters are both refused
  // outright. A refused start calls nothing and sets no admission. Once a tag has ended, whether
  // by a stop or by another tag replacing it, a start naming that tag is refused. A new tag after
  // a stop, or the live tag told again, is taken.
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
       "組播畫面與音訊只接收本串流簽章有效的封包（串流 00000000000000bb）"},
      {"the same stream told again is still that stream", true,
       {"multicast;signed=00000000000000aa", "multicast;signed=00000000000000aa"},
       {"multicast", "start audio"}, MulticastAdmission::signedStream({key, 0xaa}),
       "組播畫面與音訊只接收本串流簽章有效的封包（串流 00000000000000aa）"},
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

// One round of the lone-sender watch: who sent to the video and sound ports.
struct SenderRound {
  // Each pair is a dotted address and the number of its datagrams the port refused in that round.
  std::vector<std::pair<const char*, std::uint64_t>> video;
  std::vector<std::pair<const char*, std::uint64_t>> sound;
  // Datagrams from senders that were already admitted; a nonzero value means a teacher source sent
  // and ends the watch.
  std::uint64_t fromTeacherSources = 0;
};

MulticastSenderCensus censusOf(const std::vector<std::pair<const char*, std::uint64_t>>& senders,
                               std::uint64_t taken) {
  MulticastSenderCensus census;
  census.fromTakenSenders = taken;
  // inet_addr yields network byte order, the same form the stream and the admissions compare
  // against.
  for (const auto& [address, count] : senders) census.countRefused(::inet_addr(address), count);
  return census;
}

// Sets the video and sound census for each round, then advances one watch round so the stream
// reads them.
void play(StreamHarness& harness, const std::vector<SenderRound>& rounds) {
  for (const auto& round : rounds) {
    harness.videoCensus = censusOf(round.video, round.fromTeacherSources);
    harness.audioPort->census = censusOf(round.sound, 0);
    harness.scheduler.advance(StreamControl::senderWatchRound);
  }
}

TEST_F(StreamControlTest, UnsignedMulticastTakesTheLoneSenderOnlyWhenNoTeacherSourceSends) {
  struct Case {
    const char* what;
    std::vector<SenderRound> rounds;
    const char* taken;  // null: nobody beyond the teacher sources
    std::string line;   // the last line on screen, if one is expected
  };
  const SenderRound teacherAlone{{{"10.0.0.5", 40}}, {{"10.0.0.5", 100}}};
  const SenderRound quiet{};
  // A full watch of quiet rounds, then two rounds from a sender that starts only after the watch
  // has ended.
  std::vector<SenderRound> lateStart(StreamControl::senderWatchRounds, quiet);
  lateStart.push_back(teacherAlone);
  lateStart.push_back(teacherAlone);
  const std::string taken =
      "⚠️ 教師位址未送出組播：改為接收串流開始後唯一送出串流的來源 10.0.0.5（至本串流結束）";
  // With five refused senders, the line names four and marks that there are more, and the stream
  // treats them as several senders. Rounds with a quiet round between them, or with only two
  // datagrams each, never count as a stream.
  const std::vector<Case> cases = {
      {"the only stream for two rounds is taken", {teacherAlone, teacherAlone}, "10.0.0.5", taken},
      {"video and sound from one sender are one sender",
       {{{{"10.0.0.5", 40}}, {}}, {{}, {{"10.0.0.5", 100}}}}, "10.0.0.5", taken},
      {"a teacher source sending ends the watch: nobody else is taken",
       {{{{"10.0.0.66", 40}}, {}, 30}, {{{"10.0.0.66", 40}}}, {{{"10.0.0.66", 40}}}}, nullptr, ""},
      {"two streams: neither is taken, and it is said once",
       {{{{"10.0.0.5", 40}, {"10.0.0.66", 40}}}, {{{"10.0.0.5", 40}, {"10.0.0.66", 40}}},
        {{{"10.0.0.5", 40}}}},
       nullptr,
       "⚠️ 教師位址未送出組播，且有多個來源送出串流（10.0.0.5, 10.0.0.66）：無法分辨何者為教師，皆不接收"},
      {"more senders than are counted one by one is several",
       {{{{"10.0.0.5", 40}, {"10.0.0.61", 1}, {"10.0.0.62", 1}, {"10.0.0.63", 1}, {"10.0.0.64", 1}}},
        {{{"10.0.0.5", 40}, {"10.0.0.61", 1}, {"10.0.0.62", 1}, {"10.0.0.63", 1}, {"10.0.0.64", 1}}}},
       nullptr,
       "⚠️ 教師位址未送出組播，且有多個來源送出串流（10.0.0.5, 10.0.0.61, 10.0.0.62, 10.0.0.63 等）：無法分辨何者為教師，皆不接收"},
      {"a burst is no stream: rounds must follow each other",
       {teacherAlone, quiet, teacherAlone, quiet}, nullptr, ""},
      {"a trickle is no stream", {{{{"10.0.0.5", 2}}}, {{{"10.0.0.5", 2}}}, {{{"10.0.0.5", 2}}}},
       nullptr, ""},
      {"a sender that begins after the watch is over is not taken", lateStart, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamHarness fixture;
    fixture.teacherAddresses = {::inet_addr("10.0.0.9")};  // a relay, which names nothing
    fixture.stream.start(std::string("multicast"));
    play(fixture, c.rounds);
    const std::optional<std::uint32_t> expected =
        c.taken ? std::optional(::inet_addr(c.taken)) : std::nullopt;
    EXPECT_EQ(fixture.stream.loneSender(), expected);
    ASSERT_TRUE(fixture.videoSources && fixture.videoSources->sources());
    EXPECT_EQ(fixture.videoSources->takesSender(::inet_addr("10.0.0.5")), c.taken != nullptr);
    EXPECT_EQ(fixture.audioPort->accepted.takesSender(::inet_addr("10.0.0.5")), c.taken != nullptr);
    EXPECT_TRUE(fixture.videoSources->takesSender(::inet_addr("10.0.0.9")));
    EXPECT_FALSE(fixture.videoSources->takesSender(::inet_addr("10.0.0.66")));
    if (!c.line.empty()) {
      EXPECT_EQ(fixture.log.back(), c.line);
      EXPECT_EQ(fixture.diagnostics.back(), c.line);
      // Counting the line shows the warning is logged once, even though later rounds see the same
      // senders.
      EXPECT_EQ(std::count(fixture.log.begin(), fixture.log.end(), c.line), 1);
    }
  }
}

TEST_F(StreamControlTest, TheLoneSenderLastsUntilItsStreamEndsAndASignedStreamTakesNoneByAddress) {
  const SenderRound teacherAlone{{{"10.0.0.5", 40}}, {}};
  stream.start(std::string("multicast"));
  play(*this, {teacherAlone, teacherAlone});
  ASSERT_EQ(stream.loneSender(), ::inet_addr("10.0.0.5"));

  // Told again (a relay greeting a late student): the same stream, the same sender.
  stream.start(std::string("multicast"));
  EXPECT_EQ(stream.loneSender(), ::inet_addr("10.0.0.5"));
  EXPECT_TRUE(audioPort->accepted.takesSender(::inet_addr("10.0.0.5")));

  // After stopAll, a new multicast start begins a new watch, so the earlier lone sender is dropped
  // from the sound port's admission.
  stream.stopAll();
  stream.start(std::string("multicast"));
  EXPECT_EQ(stream.loneSender(), std::nullopt);
  EXPECT_FALSE(audioPort->accepted.takesSender(::inet_addr("10.0.0.5")));
  stream.stopAll();

  // Under a signed stream only the tag counts: no sender is taken by its address.
  classroomKey.emplace().fill(0x5a);
  stream.start(std::string("multicast;signed=00000000000000aa"));
  play(*this, {teacherAlone, teacherAlone, teacherAlone});
  EXPECT_EQ(stream.loneSender(), std::nullopt);
  EXPECT_EQ(videoSources, MulticastAdmission::signedStream({*classroomKey, 0xaa}));
}

TEST_F(StreamControlTest, UnicastStartIsAnnounced) {
  stream.start(std::string("unicast"));
  EXPECT_EQ(log, std::vector<std::string>{
                     "單播高清畫面接收已啟動（H.264 libavcodec 解碼 over WebSocket）"});
  EXPECT_EQ(changes, std::vector<std::string>{"isBroadcasting"});
  // A unicast start leaves the sound port untouched.
  EXPECT_FALSE(audioPort->joinedPort);
}

TEST_F(StreamControlTest, KeyframeRequestsGoOnlyToOpenLinksAndOnlyDuringAStream) {
  auto open = std::make_shared<FakePeerLink>();
  auto closed = std::make_shared<FakePeerLink>();
  closed->closed = true;
  links = {open, closed};
  // Before any start, keyframeNeeded sends nothing, even to open links.
  stream.keyframeNeeded();
  EXPECT_TRUE(keyframeRequests.empty());

  stream.start(std::nullopt);
  stream.keyframeNeeded();
  // The closed link is skipped; only the open one gets the request.
  EXPECT_EQ(keyframeRequests, std::vector<PeerLink*>{open.get()});
}

TEST_F(StreamControlTest, TierChangesAreLoggedOnceAndAStopReturnsToPrimary) {
  stream.receivedTieredFrame(StreamTier::primary);
  // Primary is the starting tier, so a primary frame logs nothing.
  EXPECT_TRUE(log.empty());
  stream.receivedTieredFrame(StreamTier::secondary);
  // The repeated secondary frame is not logged a second time.
  stream.receivedTieredFrame(StreamTier::secondary);
  EXPECT_EQ(stream.activeStreamTier(), StreamTier::secondary);
  EXPECT_EQ(log, std::vector<std::string>{"學生端串流層級切換 StreamTier=secondary"});
  // The tier line also goes to diagnostics, word for word.
  EXPECT_EQ(diagnostics, log);

  stream.degradedTo(StreamTier::primary);
  EXPECT_EQ(log.back(), "收到 relayDegrade 通知：StreamTier=primary");
  // stopAll puts the tier back to primary even right after a degrade to secondary.
  stream.degradedTo(StreamTier::secondary);
  stream.stopAll();
  EXPECT_EQ(stream.activeStreamTier(), StreamTier::primary);
}

}  // namespace

// What the relay engine moves once its links are up: the fan-out of one shared buffer, the
// keyframe cache and its intervals, parameter-set injection, congestion and tiers, commands in
// both directions, telemetry, and what a hostile student cannot make it do.

#include "RelayEngineFixture.h"
#include "relay/RelayMessages.h"
#include "relay/RelayTelemetryPayload.h"
#include "support/DiagLogCapture.h"

using namespace std::chrono_literals;

namespace orvessa::test {
namespace {

using Forwarding = RelayEngineFixture;

// One plain keyframe and one primary tiered keyframe give each student two frames. The check
// compares buffer addresses rather than contents, so a copy per student would fail it.
TEST_F(Forwarding, EveryDownstreamIsHandedTheSameBuffer) {
  auto upstream = teacher();
  std::vector<std::shared_ptr<FakePeerLink>> students{student("A"), student("B"), student("C")};

  sendVideo(upstream, keyframe());
  sendTiered(upstream, tiered(StreamTier::primary, keyframe()));
  upstream->callbacks.onSoundCast(soundCast());

  // Index 0 is the plain keyframe and index 1 the tiered one.
  for (std::size_t index : {0u, 1u}) {
    for (const auto& s : students) {
      ASSERT_EQ(s->frames.size(), 2u);
      EXPECT_EQ(s->frames[index].data.get(), students[0]->frames[index].data.get());
    }
  }
  for (const auto& s : students) {
    ASSERT_EQ(s->soundCasts.size(), 1u);
    EXPECT_EQ(s->soundCasts[0].get(), students[0]->soundCasts[0].get());
  }
  // The cache holds the last primary keyframe's buffer too: a late student gets it, no copy.
  auto late = student("D");
  ASSERT_EQ(late->frames.size(), 1u);
  // The late student's only frame is the cached primary tiered keyframe, so its address matches
  // the first student's frame 1.
  EXPECT_EQ(late->frames[0].data.get(), students[0]->frames[1].data.get());
}

TEST_F(Forwarding, InterFramesWaitForAKeyframeForStudentsThatJoinedWithoutOne) {
  auto upstream = teacher();
  auto amy = student("Amy");
  // Amy has had no keyframe yet, so this inter frame is withheld from her, though it is still
  // counted and shown locally.
  sendVideo(upstream, interFrame(1));
  EXPECT_TRUE(amy->frames.empty());

  sendVideo(upstream, keyframe());
  sendVideo(upstream, interFrame(2));
  ASSERT_EQ(amy->frames.size(), 2u);
  EXPECT_TRUE(amy->frames[0].isKeyframe);
  EXPECT_TRUE(amy->frames[0].isH264);
  EXPECT_EQ(bytesOf(amy->frames[1]), linkFrame(interFrame(2)));
  EXPECT_FALSE(amy->frames[1].isKeyframe);

  const auto stats = engine->statistics();
  // Three frames came in from the teacher and one was withheld, so forwarded counts frames taken
  // in, not copies sent.
  EXPECT_EQ(stats.videoFramesForwarded, 3u);
  EXPECT_EQ(stats.videoFramesWithheld, 1u);
  EXPECT_EQ(stats.withheldPerDownstream,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"Amy", 1}}));
  // The local display gets every teacher frame, including the one withheld from Amy.
  EXPECT_EQ(localFrames, (std::vector<Bytes>{interFrame(1), keyframe(), interFrame(2)}));
}

TEST_F(Forwarding, KeyframeWithoutParameterSetsIsRebuiltWithTheLastOnesAndCachedSo) {
  const Bytes sps{0x67, 0x42, 0x00}, pps{0x68, 0xce}, payload{0, 0, 0, 2, 0x65, 0x88};
  const Bytes bare = RelayFramePacket::buildFZHVFrame(true, {}, {}, payload);
  const Bytes rebuilt = RelayFramePacket::buildFZHVFrame(true, sps, pps, payload);
  // Each case sends through one path and states how the rebuilt keyframe should look on that
  // path's wire.
  struct Case {
    const char* what;
    std::function<void(const std::shared_ptr<FakePeerLink>&, const Bytes&)> send;
    std::function<Bytes(const Bytes&)> onWire;
  };
  const Case cases[] = {
      {"plain frames", sendVideo, linkFrame},
      {"tiered packets",
       [](const auto& link, const Bytes& frame) { sendTiered(link, tiered(StreamTier::primary, frame)); },
       [](const Bytes& frame) { return tiered(StreamTier::primary, frame); }},
  };
  for (const auto& c : cases) {
    auto upstream = teacher();
    auto amy = student(std::string("Amy ") + c.what);
    c.send(upstream, keyframe(sps, pps, payload));
    // The bare keyframe has only its payload. The engine fills in the sps and pps from the
    // keyframe before it, so Amy and the local display both receive rebuilt.
    c.send(upstream, bare);
    ASSERT_EQ(amy->frames.size(), 2u) << c.what;
    EXPECT_EQ(bytesOf(amy->frames[1]), c.onWire(rebuilt)) << c.what;
    EXPECT_EQ(localFrames.back(), rebuilt) << c.what;
    // The cache holds the rebuilt frame, so a student joining afterwards gets it with parameter
    // sets.
    auto late = student(std::string("Late ") + c.what);
    ASSERT_EQ(late->frames.size(), 1u) << c.what;
    EXPECT_EQ(bytesOf(late->frames[0]), c.onWire(rebuilt)) << c.what;
    command(upstream, CommandType::streamStop);  // the next case starts with nothing cached
  }
}

TEST_F(Forwarding, CachedKeyframeIsServedAgainOnlyAfterTheReserveInterval) {
  auto upstream = teacher();
  sendVideo(upstream, keyframe());
  auto amy = student("Amy");
  // Registration serves the cached keyframe and starts Amy's reserve interval.
  ASSERT_EQ(amy->frames.size(), 1u);  // on registration

  command(amy, CommandType::requestKeyframe);
  EXPECT_EQ(amy->frames.size(), 1u);  // within 1.5 s of the one it got
  scheduler.advance(1500ms);
  // With 1.5 s passed, the first of these two back-to-back requests is served and the second falls
  // inside the new interval. That makes two cached serves in all, counting registration.
  command(amy, CommandType::requestKeyframe);
  command(amy, CommandType::requestKeyframe);
  EXPECT_EQ(amy->frames.size(), 2u);
  EXPECT_EQ(engine->snapshotTelemetry().cachedIDRsServed, 2u);
  // No inter frame followed the keyframe, so the cache stays current and the teacher is never
  // asked.
  EXPECT_TRUE(upstream->sentOfType(CommandType::requestKeyframe).empty());
}

TEST_F(Forwarding, TeacherIsAskedForAKeyframeAtMostEveryQuarterSecond) {
  auto upstream = teacher();
  auto amy = student("Amy");
  auto bob = student("Bob");
  // Ten requests alternating between two students at the same instant produce one upstream
  // request.
  for (int i = 0; i < 10; ++i) command(i % 2 ? amy : bob, CommandType::requestKeyframe);
  EXPECT_EQ(upstream->sentOfType(CommandType::requestKeyframe).size(), 1u);
  // At 240 ms the quarter-second spacing has not passed; at 250 ms it has, so the next request
  // goes up.
  scheduler.advance(240ms);
  command(amy, CommandType::requestKeyframe);
  EXPECT_EQ(upstream->sentOfType(CommandType::requestKeyframe).size(), 1u);
  scheduler.advance(10ms);
  command(amy, CommandType::requestKeyframe);
  EXPECT_EQ(upstream->sentOfType(CommandType::requestKeyframe).size(), 2u);
  EXPECT_EQ(upstreamKeyframeRequests, 2);
  EXPECT_EQ(engine->statistics().upstreamKeyframeRequests, 2u);
  const auto request = upstream->sentOfType(CommandType::requestKeyframe)[0];
  // The request goes up under the relay's own id with no payload, not as the student's message.
  EXPECT_EQ(request.senderID(), relayID);
  EXPECT_EQ(request.payload(), std::nullopt);
}

// A keyframe with a payload of its own: the teacher's next one, not a repeat of the cached one.
Bytes freshKeyframe(std::uint8_t marker) { return keyframe({0x67, 0x01}, {0x68, 0x02}, {0, 0, 0, 2, 0x65, marker}); }

TEST_F(Forwarding, StudentAskingAfterInterFramesWaitsForTheTeachersNextKeyframe) {
  auto upstream = teacher();
  auto amy = student("Amy");
  auto bob = student("Bob");
  sendVideo(upstream, keyframe());
  sendVideo(upstream, interFrame(1));
  amy->frames.clear();

  // The cached keyframe is older than the inter frames that followed it: it would not help.
  command(amy, CommandType::requestKeyframe);
  EXPECT_TRUE(amy->frames.empty());
  // The teacher is asked once instead. Amy is then withheld frames until a keyframe newer than her
  // request arrives, while Bob, who never asked, keeps getting inter frames.
  EXPECT_EQ(upstream->sentOfType(CommandType::requestKeyframe).size(), 1u);
  EXPECT_EQ(upstreamKeyframeRequests, 1);
  EXPECT_EQ(engine->statistics().upstreamKeyframeRequests, 1u);
  EXPECT_EQ(engine->statistics().cachedIDRsServed, 0u);

  sendVideo(upstream, interFrame(2));
  EXPECT_TRUE(amy->frames.empty());
  EXPECT_EQ(bytesOf(bob->frames.back()), linkFrame(interFrame(2)));
  sendVideo(upstream, freshKeyframe(0x20));
  sendVideo(upstream, interFrame(3));
  ASSERT_EQ(amy->frames.size(), 2u);
  EXPECT_EQ(bytesOf(amy->frames[0]), linkFrame(freshKeyframe(0x20)));
  EXPECT_EQ(bytesOf(amy->frames[1]), linkFrame(interFrame(3)));
  // Only interFrame(2) was withheld from Amy; freshKeyframe(0x20) and interFrame(3) reached her.
  EXPECT_EQ(engine->statistics().videoFramesWithheld, 1u);

  // Tiered packets likewise, tier by tier: a secondary inter frame leaves the primary current.
  sendTiered(upstream, tiered(StreamTier::primary, freshKeyframe(0x21)));
  sendTiered(upstream, tiered(StreamTier::secondary, freshKeyframe(0x31)));
  sendTiered(upstream, tiered(StreamTier::secondary, interFrame(4)));
  // Moving past the reserve interval lets the cache be served to Amy again.
  scheduler.advance(RelayEngine::cachedIDRReserveInterval);
  amy->frames.clear();
  command(amy, CommandType::requestKeyframe);
  ASSERT_EQ(amy->frames.size(), 1u);
  // The secondary inter frame leaves the primary cache current, so Amy, on primary, is served it
  // and no upstream request is made.
  EXPECT_EQ(bytesOf(amy->frames[0]), tiered(StreamTier::primary, freshKeyframe(0x21)));
  EXPECT_EQ(upstream->sentOfType(CommandType::requestKeyframe).size(), 1u);
  // A primary inter frame now follows the cached keyframe, so the next request goes upstream and
  // serves nothing from the cache.
  sendTiered(upstream, tiered(StreamTier::primary, interFrame(5)));
  scheduler.advance(RelayEngine::cachedIDRReserveInterval);
  command(amy, CommandType::requestKeyframe);
  EXPECT_EQ(amy->frames.size(), 2u);  // the inter frame, and nothing stale after it
  EXPECT_EQ(upstream->sentOfType(CommandType::requestKeyframe).size(), 2u);
}

TEST_F(Forwarding, StudentAskingRightAfterAKeyframeIsServedFromTheCache) {
  auto upstream = teacher();
  auto amy = student("Amy");
  sendVideo(upstream, interFrame(1));  // before any keyframe: nothing cached to go stale
  sendVideo(upstream, keyframe());
  amy->frames.clear();
  // Nothing followed the keyframe, so the cache is current and is served at once.
  command(amy, CommandType::requestKeyframe);
  ASSERT_EQ(amy->frames.size(), 1u);
  EXPECT_EQ(bytesOf(amy->frames[0]), linkFrame(keyframe()));
  EXPECT_TRUE(upstream->sentOfType(CommandType::requestKeyframe).empty());
  EXPECT_EQ(engine->statistics().upstreamKeyframeRequests, 0u);
  sendVideo(upstream, interFrame(2));
  EXPECT_EQ(amy->frames.size(), 2u);  // it has its keyframe: nothing is held back
}

TEST_F(Forwarding, StudentJoiningMidStreamShowsTheCachedKeyframeAndWaitsForTheNextOne) {
  auto upstream = teacher();
  sendVideo(upstream, keyframe());
  sendVideo(upstream, interFrame(1));
  auto amy = student("Amy");
  ASSERT_EQ(amy->frames.size(), 1u);  // a picture at once rather than none
  EXPECT_EQ(bytesOf(amy->frames[0]), linkFrame(keyframe()));
  // The cache is older than interFrame(1), so besides showing it the engine asks the teacher for a
  // fresh one.
  EXPECT_EQ(upstream->sentOfType(CommandType::requestKeyframe).size(), 1u);
  sendVideo(upstream, interFrame(2));
  // interFrame(2) refers to pictures Amy never had, so it is withheld.
  EXPECT_EQ(amy->frames.size(), 1u);
  sendVideo(upstream, freshKeyframe(0x20));
  sendVideo(upstream, interFrame(3));
  EXPECT_EQ(amy->frames.size(), 3u);
}

// The teacher's keyframe for Amy went out before Bob lost his pictures: Bob's request, too soon
// after Amy's to pass on, is passed on when the spacing ends, unless a keyframe reached him first.
TEST_F(Forwarding, ARequestTooSoonAfterAnotherGoesToTheTeacherWhenTheSpacingEnds) {
  auto upstream = teacher();
  auto amy = student("Amy");
  auto bob = student("Bob");
  sendVideo(upstream, keyframe());
  sendVideo(upstream, interFrame(1));
  command(amy, CommandType::requestKeyframe);
  sendVideo(upstream, freshKeyframe(0x20));
  sendVideo(upstream, interFrame(2));
  scheduler.advance(50ms);
  // Bob asks 50 ms after Amy's request went up. His request is held rather than dropped.
  command(bob, CommandType::requestKeyframe);
  bob->frames.clear();
  EXPECT_EQ(upstream->sentOfType(CommandType::requestKeyframe).size(), 1u);
  // Running out the rest of the spacing sends the held request with no new command.
  scheduler.advance(RelayEngine::upstreamKeyframeRequestInterval - 50ms);
  EXPECT_EQ(upstream->sentOfType(CommandType::requestKeyframe).size(), 2u);
  sendVideo(upstream, freshKeyframe(0x21));
  // Bob's frames were cleared after he asked, so his one frame is the keyframe answering him.
  ASSERT_EQ(bob->frames.size(), 1u);
  EXPECT_EQ(bytesOf(bob->frames[0]), linkFrame(freshKeyframe(0x21)));

  // Asked too soon again, but the teacher's next keyframe comes before the spacing ends.
  sendVideo(upstream, interFrame(3));
  command(bob, CommandType::requestKeyframe);
  // This keyframe reaches Bob before the spacing ends, so his held request is dropped and the
  // upstream count stays at two.
  sendVideo(upstream, freshKeyframe(0x22));
  scheduler.advance(RelayEngine::upstreamKeyframeRequestInterval);
  EXPECT_EQ(upstream->sentOfType(CommandType::requestKeyframe).size(), 2u);
  EXPECT_EQ(engine->statistics().upstreamKeyframeRequests, 2u);
}

TEST_F(Forwarding, FortyStudentsAskingAtOnceMakeOneRequestAndAllGetTheNextKeyframe) {
  auto upstream = teacher();
  std::vector<std::shared_ptr<FakePeerLink>> students;
  for (int i = 0; i < 40; ++i) students.push_back(student("S" + std::to_string(i)));
  sendVideo(upstream, keyframe());
  sendVideo(upstream, interFrame(1));
  for (const auto& s : students) {
    s->frames.clear();
    command(s, CommandType::requestKeyframe);
  }
  // Forty requests at one instant share a single upstream request.
  EXPECT_EQ(upstream->sentOfType(CommandType::requestKeyframe).size(), 1u);
  EXPECT_EQ(engine->statistics().upstreamKeyframeRequests, 1u);
  sendVideo(upstream, interFrame(2));
  // interFrame(2) is withheld from all forty, then the fresh keyframe reaches each student: one
  // frame each and 40 withheld in all.
  sendVideo(upstream, freshKeyframe(0x20));
  for (const auto& s : students) {
    ASSERT_EQ(s->frames.size(), 1u);
    EXPECT_TRUE(s->frames[0].isKeyframe);
  }
  EXPECT_EQ(engine->statistics().videoFramesWithheld, 40u);
}

// A teacher streaming a file answers with its last keyframe again. Passed to everyone it would
// cut the students that were fine off from the pictures their next inter frames refer to.
TEST_F(Forwarding, AKeyframeRepeatedOnRequestReachesOnlyTheStudentsWaitingForOne) {
  auto upstream = teacher();
  auto amy = student("Amy");
  auto bob = student("Bob");
  sendVideo(upstream, keyframe());
  sendVideo(upstream, interFrame(1));
  amy->frames.clear();
  bob->frames.clear();
  localFrames.clear();
  command(amy, CommandType::requestKeyframe);

  // The same bytes as the cached keyframe go only to Amy, who asked, and not to Bob or the local
  // display.
  sendVideo(upstream, keyframe());
  ASSERT_EQ(amy->frames.size(), 1u);
  EXPECT_EQ(bytesOf(amy->frames[0]), linkFrame(keyframe()));
  EXPECT_TRUE(bob->frames.empty());
  EXPECT_TRUE(localFrames.empty());
  // Amy's next decodable frame is still the teacher's next keyframe.
  sendVideo(upstream, interFrame(2));
  EXPECT_EQ(amy->frames.size(), 1u);
  ASSERT_EQ(bob->frames.size(), 1u);
  sendVideo(upstream, freshKeyframe(0x20));
  sendVideo(upstream, interFrame(3));
  EXPECT_EQ(amy->frames.size(), 3u);
  EXPECT_EQ(bob->frames.size(), 3u);
}

TEST_F(Forwarding, SecondaryStudentAskingWithOnlyAPrimaryKeyframeGetsThePrimaryOne) {
  auto upstream = teacher();
  auto amy = student("Amy");
  // The id is the one student("Amy") registered through the fixture's name-plus-id rule.
  engine->setDownstreamTier(StreamTier::secondary, std::string("Amy-id"));
  sendVideo(upstream, keyframe());
  amy->frames.clear();
  // No secondary keyframe is cached, so the request falls back to the primary one.
  command(amy, CommandType::requestKeyframe);
  ASSERT_EQ(amy->frames.size(), 1u);
  EXPECT_EQ(bytesOf(amy->frames[0]), linkFrame(keyframe()));
}

TEST_F(Forwarding, ThirdCongestionReportMovesToSecondaryOnlyWithASecondaryKeyframeCached) {
  auto upstream = teacher();
  auto amy = student("Amy");
  sendTiered(upstream, tiered(StreamTier::primary, keyframe()));
  // Three reports are counted but, with no secondary keyframe cached yet, leave Amy on primary.
  for (int i = 0; i < 3; ++i) amy->callbacks.onKeyframeNeeded();
  EXPECT_EQ(engine->downstreamSnapshot()[0].congestionCount, 3u);

  // Still primary: its inter frames go on to the link, which waits for a keyframe by itself.
  sendTiered(upstream, tiered(StreamTier::primary, interFrame()));
  EXPECT_EQ(amy->frames.size(), 2u);
  amy->frames.clear();

  sendTiered(upstream, tiered(StreamTier::secondary, keyframe({0x67, 9}, {0x68, 9})));
  EXPECT_TRUE(amy->frames.empty());  // secondary packets are not its tier yet
  // Now that a secondary keyframe is cached, this fourth report switches Amy to secondary.
  amy->callbacks.onKeyframeNeeded();
  EXPECT_TRUE(logged("RelayEngine 下游擁塞自動切換 StreamTier=secondary（peer=Amy）"));
  EXPECT_TRUE(amy->frames.empty());  // no keyframe is pushed at the switch

  sendTiered(upstream, tiered(StreamTier::secondary, interFrame()));
  sendTiered(upstream, tiered(StreamTier::primary, interFrame()));
  EXPECT_TRUE(amy->frames.empty());  // a new tier starts on its keyframe
  // Amy waits on her new tier, so the next secondary keyframe, sent as sequence 2, resumes her.
  sendTiered(upstream, tiered(StreamTier::secondary, keyframe({0x67, 9}, {0x68, 9}), 2));
  sendTiered(upstream, tiered(StreamTier::secondary, interFrame(), 3));
  EXPECT_EQ(amy->frames.size(), 2u);  // resumed on its tier's keyframe
  // Four reports in all, counting the one that switched her.
  EXPECT_EQ(engine->snapshotTelemetry().congestedEvents, 4u);
}

TEST_F(Forwarding, DegradeWithoutTargetMovesEveryoneAndServesTheCachedSecondaryKeyframe) {
  auto upstream = teacher();
  auto amy = student("Amy");
  auto bob = student("Bob");
  const auto secondaryKey = tiered(StreamTier::secondary, keyframe({0x67, 9}, {0x68, 9}));
  sendTiered(upstream, secondaryKey);
  EXPECT_TRUE(amy->frames.empty());

  // Degrade from the teacher with no target moves every student and the default tier, serving each
  // the cached secondary keyframe at once.
  command(upstream, CommandType::relayDegrade, "secondary");
  EXPECT_TRUE(logged("RelayEngine 套用 relayDegrade 切換 StreamTier=secondary（target=all）"));
  EXPECT_EQ(engine->currentDefaultTier(), StreamTier::secondary);
  for (const auto& s : {amy, bob}) {
    ASSERT_EQ(s->frames.size(), 1u);
    EXPECT_EQ(bytesOf(s->frames[0]), secondaryKey);
  }
  // Not passed on to anyone.
  EXPECT_TRUE(amy->sentOfType(CommandType::relayDegrade).empty());
  EXPECT_TRUE(upstreamCommands.empty());
  // Later students start on the new default tier.
  auto carl = student("Carl");
  ASSERT_EQ(carl->frames.size(), 1u);
  EXPECT_EQ(bytesOf(carl->frames[0]), secondaryKey);
}

TEST_F(Forwarding, TieredStreamLogsEachTierOnceAndOnlyPrimaryIsShownLocally) {
  auto upstream = teacher();
  const auto inner = keyframe();
  // A secondary packet is never shown locally, while each primary packet is.
  sendTiered(upstream, tiered(StreamTier::secondary, inner));
  EXPECT_TRUE(localFrames.empty());
  sendTiered(upstream, tiered(StreamTier::primary, inner));
  sendTiered(upstream, tiered(StreamTier::primary, inner, 2));
  EXPECT_EQ(localFrames, std::vector<Bytes>(2, inner));
  const auto primaryLine = "RelayEngine 接收 FZT2 分層串流（StreamTier=primary）";
  // The primary tier is logged only the first time it is seen.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), primaryLine), 1);

  // streamStop empties the keyframe cache and lets the primary tier be logged again on its next
  // packet.
  command(upstream, CommandType::streamStop);
  EXPECT_EQ(engine->cachedIDRCount(), 0u);
  sendTiered(upstream, tiered(StreamTier::primary, inner, 3));
  EXPECT_EQ(std::count(logs.begin(), logs.end(), primaryLine), 2);
}

TEST_F(Forwarding, TeacherCommandsGoToEveryStudentAndToThisComputer) {
  auto upstream = teacher();
  auto amy = student("Amy");
  auto bob = student("Bob");
  const CommandMessage lock(CommandType::lock, "teacher-id", "Teacher", std::nullopt, 1000.0);
  upstream->receive(lock);
  EXPECT_EQ(amy->sentOfType(CommandType::lock), std::vector<CommandMessage>{lock});
  EXPECT_EQ(bob->sentOfType(CommandType::lock), std::vector<CommandMessage>{lock});
  EXPECT_EQ(upstreamCommands, std::vector<CommandMessage>{lock});
  // One lock sent to two students counts as two forwarded control messages.
  EXPECT_EQ(engine->snapshotTelemetry().controlMessagesForwarded, 2u);

  // Commands a relay does not know are not passed on.
  command(upstream, CommandType::streamFrame);
  EXPECT_TRUE(amy->sentOfType(CommandType::streamFrame).empty());
}

TEST_F(Forwarding, PingIsAnsweredByTheRelayOnlyWithoutStudents) {
  auto upstream = teacher();
  // With no students the relay answers the ping itself, echoing the payload.
  command(upstream, CommandType::ping, "42");
  ASSERT_EQ(upstream->sentOfType(CommandType::pong).size(), 1u);
  EXPECT_EQ(upstream->sentOfType(CommandType::pong)[0].payload(), "42");

  auto amy = student("Amy");
  // With a student present the ping is passed down and the relay stays silent.
  command(upstream, CommandType::ping, "43");
  EXPECT_EQ(upstream->sentOfType(CommandType::pong).size(), 1u);
  EXPECT_EQ(amy->sentOfType(CommandType::ping).size(), 1u);
  // The student's answer goes up unchanged.
  command(amy, CommandType::pong, "43", "Amy-id");
  ASSERT_EQ(upstream->sentOfType(CommandType::pong).size(), 2u);
  EXPECT_EQ(upstream->sentOfType(CommandType::pong)[1].senderID(), "Amy-id");
}

TEST_F(Forwarding, TelemetryEveryIntervalWithCountersThatMatch) {
  // Telemetry comes every 2 s; the first arrives with no teacher and goes only to the callback.
  scheduler.advance(2s);
  ASSERT_EQ(telemetry.size(), 1u);
  EXPECT_FALSE(telemetry[0].upstreamConnected);  // no teacher: reported here, sent nowhere

  auto upstream = teacher();
  auto amy = student("Amy");
  sendVideo(upstream, keyframe());
  sendVideo(upstream, interFrame());
  upstream->callbacks.onSoundCast(soundCast());
  command(upstream, CommandType::lock);
  amy->callbacks.onKeyframeNeeded();
  // The last tick was at 2 s and everything since happened at that instant, so the next tick is 1
  // ms after this.
  scheduler.advance(1999ms);
  EXPECT_EQ(telemetry.size(), 1u);
  scheduler.advance(1ms);
  ASSERT_EQ(telemetry.size(), 2u);
  // The counters cover one student, two video frames, one sound packet, one command and one
  // congestion report.
  EXPECT_EQ(telemetry[1], (RelayTelemetrySnapshot{relayID, relayName, true, 1, 2, 1, 1, 0, 1}));

  // With a teacher present the same counts also go up as a telemetry command.
  const auto sent = upstream->sentOfType(CommandType::relayTelemetry);
  ASSERT_EQ(sent.size(), 1u);
  const auto payload = RelayTelemetryPayload::fromJSONText(*sent[0].payload());
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->relayID, relayID);
  EXPECT_TRUE(payload->upstreamConnected);
  EXPECT_EQ(payload->downstreamCount, 1);
  EXPECT_EQ(payload->forwardedVideoFrames, 2u);
  EXPECT_EQ(payload->forwardedAudioPackets, 1u);
  EXPECT_EQ(payload->controlMessagesForwarded, 1u);
  EXPECT_EQ(payload->congestedEvents, 1u);
  EXPECT_EQ(payload->droppedVideoFrames, 0u);
  const auto wallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      scheduler.clock().wallNow().time_since_epoch());
  // The payload's time is the scheduler's wall clock in milliseconds at the tick.
  EXPECT_EQ(payload->timestampMs, static_cast<std::uint64_t>(wallMs.count()));

  // After stop no further ticks arrive, even ten seconds on.
  engine->stop();
  scheduler.advance(10s);
  EXPECT_EQ(telemetry.size(), 2u);
}

TEST_F(Forwarding, StageStatisticsReachTheDiagnosticLogOncePerIntervalWhenSomethingMoved) {
  DiagLogCapture capture;
  auto upstream = teacher();
  auto amy = student("Amy");
  // One inter frame before any keyframe is taken in once, withheld from Amy and sent to nobody.
  sendVideo(upstream, interFrame());
  // Statistics are written every 60 s: nothing at 58 s, one line at 60 s.
  scheduler.advance(58s);
  EXPECT_FALSE(capture.mentions("RelayEngine 統計"));
  scheduler.advance(2s);
  EXPECT_TRUE(capture.contains(
      "RelayEngine 統計：視訊轉發 1（送出 0 份，等待關鍵幀略過 1），音訊 0，控制訊息 0，"
      "快取關鍵幀送出 0，擁塞回報 0，向上游要求關鍵幀 0；略過：Amy=1"));
  // Nothing moved since: no second line.
  scheduler.advance(120s);
  std::size_t lines = 0;
  for (const auto& line : capture.messages()) lines += line.starts_with("RelayEngine 統計") ? 1 : 0;
  EXPECT_EQ(lines, 1u);
}

TEST_F(Forwarding, AStudentCannotDisturbTheTeacherLinkOrTheOtherStudents) {
  auto upstream = teacher();
  sendVideo(upstream, keyframe());
  auto mallory = student("Mallory");
  auto amy = student("Amy");
  const auto amyBefore = amy->sent.size();
  const auto amyFrames = amy->frames.size();
  const auto teacherBefore = upstream->sent.size();

  // Media of its own: dropped, whatever it looks like.
  sendVideo(mallory, keyframe({0x67, 0x66}, {0x68, 0x66}));
  sendVideo(mallory, Bytes{0xde, 0xad});
  sendTiered(mallory, tiered(StreamTier::primary, keyframe()));
  mallory->callbacks.onSoundCast(soundCast());
  // Commands for the room and forged greetings.
  command(mallory, CommandType::lock, std::nullopt, "Mallory-id");
  command(mallory, CommandType::relayAssign, R"({"relayID":"x","relaySlot":1,"targets":[{"peerID":"p","peerName":"P","host":"10.0.0.66","port":4477}],"replaceExisting":true})");
  command(mallory, CommandType::relayDegrade, "secondary");
  mallory->receive(CommandMessage::hello(PeerNodeRole::teacher, "fake-teacher", "Fake"));
  mallory->receive(CommandMessage(CommandType::relayRegister, "fake-teacher", "Fake", std::string("teacher")));
  mallory->receive(CommandMessage(CommandType::hello, "fake-teacher", "Fake", std::string("audio")));
  // A flood of keyframe requests: served at the cache's pace.
  for (int i = 0; i < 100; ++i) command(mallory, CommandType::requestKeyframe);

  // The teacher is still upstream and no forged command went anywhere.
  EXPECT_TRUE(engine->isUpstreamPeer(*upstream));
  EXPECT_FALSE(upstream->closed);
  EXPECT_EQ(engine->currentUpstreamName(), "Teacher A");
  EXPECT_EQ(upstream->sent.size(), teacherBefore);
  EXPECT_EQ(amy->sent.size(), amyBefore);
  EXPECT_EQ(amy->frames.size(), amyFrames);
  EXPECT_TRUE(amy->soundCasts.empty());
  // The forged assignment dialled no one.
  EXPECT_TRUE(network->dialled.empty());
  EXPECT_EQ(engine->currentDefaultTier(), StreamTier::primary);
  EXPECT_TRUE(upstreamCommands.empty());
  // Only the teacher's first keyframe ever reached the local display.
  EXPECT_TRUE(localFrames.size() == 1u && localSound.empty());
  EXPECT_EQ(mallory->frames.size(), 1u);  // its registration keyframe; the flood got nothing more

  // The teacher's stream still reaches both.
  sendVideo(upstream, interFrame());
  EXPECT_EQ(amy->frames.size(), amyFrames + 1);
  EXPECT_EQ(mallory->frames.size(), 2u);
}

TEST_F(Forwarding, NothingIsForwardedFromAnOlderGenerationOrAStoppedEngine) {
  auto upstream = teacher();
  auto amy = student("Amy");
  // The handler is kept from the first run. After stop and start it belongs to an older
  // generation, so frames through it are dropped.
  auto frameHandler = upstream->callbacks.onFrame;
  engine->stop();
  engine->start();
  auto bob = student("Bob");
  frameHandler(keyframe());
  EXPECT_TRUE(bob->frames.empty());
  engine->ingestUpstreamVideo(keyframe());
  ASSERT_EQ(bob->frames.size(), 1u);  // what the owner ingests needs no link
  engine->stop();
  // Once stopped, even frames ingested directly are not forwarded.
  engine->ingestUpstreamVideo(keyframe());
  EXPECT_EQ(bob->frames.size(), 1u);
}

}  // namespace
}  // namespace orvessa::test

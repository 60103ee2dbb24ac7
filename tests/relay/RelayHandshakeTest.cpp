// The relay engine's links: greetings and what they make of a link, loops refused both ways,
// self-dials, the links it dials itself and the teacher's assignments.

#include <nlohmann/json.hpp>

#include "RelayEngineFixture.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayHandshakeAction.h"
#include "relay/RelayMessages.h"
#include "relay/RelayRegisterPayload.h"

using namespace std::chrono_literals;

namespace orvessa::test {
namespace {

using Exchange = RelayEngineFixture;

// Runs decideHandshake as a pure function over RelayHandshakeFacts, one row per situation, with no
// engine behind it. Fields a row leaves out of its designated initializer take their defaults, and
// the "no role" rows rely on that.
TEST(RelayHandshakeDecision, FollowsTheTableAndKeepsEveryLinkInOneRole) {
  using A = RelayHandshakeAction;
  const auto teacher = PeerNodeRole::teacher;
  const auto student = PeerNodeRole::student;
  // Each row carries a label that is streamed into the failure message, so a failing row names
  // itself instead of an index.
  struct Case {
    const char* what;
    RelayHandshakeFacts facts;
    A expected;
  };
  // The contrasts the rows pin down are these. A live other upstream refuses a teacher unless
  // sameTeacherIdentity is set. Being full refuses only a pending student; a known one is
  // refreshed. With no role, a hello on an accepted link is promoted, a relayRegister is ignored,
  // and a dialled link is promoted even without a hello. A link already holding one role that
  // claims the other is ignored.
  const Case cases[] = {
      {"teacher again on the upstream", {.role = teacher, .isUpstream = true}, A::refreshUpstream},
      {"teacher on a new link", {.role = teacher, .hasPending = true}, A::promoteUpstream},
      {"another teacher while the teacher is alive",
       {.role = teacher, .hasPending = true, .otherUpstreamAlive = true}, A::refuseTeacher},
      {"the same teacher again on a new link",
       {.role = teacher, .hasPending = true, .otherUpstreamAlive = true, .sameTeacherIdentity = true},
       A::promoteUpstream},
      {"student greets when the relay is full",
       {.role = student, .hasPending = true, .downstreamsFull = true}, A::refuseDownstream},
      {"known student greets again when the relay is full",
       {.role = student, .hasDownstream = true, .downstreamsFull = true}, A::refreshDownstream},
      {"registered student claiming teacher", {.role = teacher, .hasDownstream = true}, A::ignore},
      {"student greets", {.role = student, .hasPending = true}, A::promoteDownstream},
      {"known student greets again", {.role = student, .hasDownstream = true}, A::refreshDownstream},
      {"no role, hello on accepted link", {.isHello = true, .hasPending = true}, A::promoteDownstream},
      {"no role, relayRegister on accepted link", {.hasPending = true}, A::ignore},
      {"no role, dialled link", {.hasPending = true, .pendingIsOutbound = true}, A::promoteDownstream},
      {"no role, unknown link", {.isHello = true}, A::ignore},
      {"teacher's link claiming student", {.role = student, .isUpstream = true}, A::ignore},
      {"audio link claiming student", {.role = student, .isAudioLink = true}, A::ignore},
  };
  // Each row is decided on its own, so the order of the table has no effect.
  for (const auto& c : cases) EXPECT_EQ(decideHandshake(c.facts), c.expected) << c.what;
}

// The stream is running and a keyframe is cached before the student joins. The join must therefore
// replay both, after the greeting and the answer, in that order.
TEST_F(Exchange, StudentDialsTheRelayAndGetsAckStreamStartAndCachedKeyframeInOrder) {
  auto upstream = teacher();
  command(upstream, CommandType::streamStart, "multicast");
  sendVideo(upstream, keyframe());

  auto amy = student("Amy");

  // Commands and frames are recorded separately. The three entries in sent are only hello,
  // helloAck and streamStart, and the replayed keyframe appears in frames.
  ASSERT_EQ(amy->sent.size(), 3u);
  EXPECT_EQ(amy->sent[0].type(), CommandType::hello);  // the relay greets every link it accepts
  EXPECT_EQ(amy->sent[0].payload(), "relay");
  EXPECT_EQ(amy->sent[1].type(), CommandType::helloAck);
  EXPECT_EQ(amy->sent[1].payload(), "relay");
  EXPECT_EQ(amy->sent[2].type(), CommandType::streamStart);
  EXPECT_EQ(amy->sent[2].payload(), "multicast");
  ASSERT_EQ(amy->frames.size(), 1u);
  // The frame is compared with the keyframe as framed for a link. Serving it from the cache is
  // counted once in the telemetry's cachedIDRsServed.
  EXPECT_EQ(bytesOf(amy->frames[0]), linkFrame(keyframe()));
  EXPECT_TRUE(amy->frames[0].isKeyframe);
  EXPECT_TRUE(logged("RelayEngine 下游節點已註冊：Amy"));
  // The second value of the last topology report is the downstream count, here the one student.
  EXPECT_EQ(topology.back(), std::make_pair(true, std::int64_t{1}));
  EXPECT_EQ(engine->snapshotTelemetry().cachedIDRsServed, 1u);

  // Its answer to the relay's own hello changes nothing.
  amy->receive(CommandMessage::helloAck(PeerNodeRole::student, "Amy-id", "Amy"));
  // The student's helloAck neither draws another message nor adds a second entry for the same
  // student.
  EXPECT_EQ(amy->sent.size(), 3u);
  EXPECT_EQ(engine->downstreamSnapshot().size(), 1u);
}

// With no streamStart from a teacher, the join ends after hello and helloAck, and no frame is
// replayed because nothing is cached.
TEST_F(Exchange, StudentWithoutStreamGetsOnlyTheAck) {
  auto amy = student("Amy");
  ASSERT_EQ(amy->sent.size(), 2u);
  EXPECT_EQ(amy->sent[1].type(), CommandType::helloAck);
  EXPECT_TRUE(amy->frames.empty());
  const auto downstream = engine->downstreamSnapshot();
  ASSERT_EQ(downstream.size(), 1u);
  // The whole RelayDownstreamInfo is compared. For a freshly registered inbound student its last
  // two fields are true and 0.
  EXPECT_EQ(downstream[0], (RelayDownstreamInfo{"Amy-id", "Amy", true, 0}));
}

// A teacher's hello on the link that already holds the upstream refreshes it: it gets another
// helloAck, the new name, and the link stays open. A teacher on a different link takes the
// upstream, and the old link is closed.
TEST_F(Exchange, TeacherRegistersRefreshesOnItsOwnLinkAndIsReplacedByANewOne) {
  auto first = teacher("Teacher A");
  EXPECT_EQ(first->sentOfType(CommandType::helloAck).size(), 1u);
  EXPECT_TRUE(logged("RelayEngine 上游教師已註冊：Teacher A"));
  EXPECT_TRUE(engine->isUpstreamPeer(*first));
  EXPECT_EQ(topology.back(), std::make_pair(true, std::int64_t{0}));

  // This is the refreshUpstream row: the hello arrives on the upstream link itself.
  first->receive(CommandMessage::hello(PeerNodeRole::teacher, "teacher-id", "Teacher B"));
  EXPECT_EQ(first->sentOfType(CommandType::helloAck).size(), 2u);
  EXPECT_EQ(engine->currentUpstreamName(), "Teacher B");
  EXPECT_FALSE(first->closed);

  // The new link becomes the upstream while the first one is still open; the engine then closes
  // the first link.
  auto second = teacher("Teacher C");
  EXPECT_TRUE(engine->isUpstreamPeer(*second));
  EXPECT_TRUE(first->closed);
  // The engine closed it itself: no loss is reported for it.
  EXPECT_FALSE(first->callbacks.onConnectionLost);
}

// The payload is padded with a space and a newline, so recognising an audio link must tolerate
// surrounding whitespace. The link is answered with a helloAck whose payload is "relay".
TEST_F(Exchange, TeacherAudioLinkIsAnsweredAndItsSoundForwarded) {
  auto amy = student("Amy");
  auto audioLink = accept();
  audioLink->receive(CommandMessage(CommandType::hello, "teacher-id", "T", std::string(" Audio\n")));
  ASSERT_EQ(audioLink->sentOfType(CommandType::helloAck).size(), 1u);
  EXPECT_EQ(audioLink->sentOfType(CommandType::helloAck)[0].payload(), "relay");

  // Invoking the link's callback directly stands in for a sound cast arriving on the wire. It must
  // reach each student and the local sound output once.
  audioLink->callbacks.onSoundCast(soundCast());
  ASSERT_EQ(amy->soundCasts.size(), 1u);
  EXPECT_EQ(*amy->soundCasts[0], soundCast());
  EXPECT_EQ(localSound.size(), 1u);
}

// Each loop ends the same way: loopRejected is the last message sent, the link is closed, and a
// log line names the reason. A peer's loopRejectedAck is itself answered with a refusal.
TEST_F(Exchange, LoopsAreRefusedWithLoopRejectedAndTheLinkClosed) {
  // A relay's registration: the relay role, its ID and name, port 4700, and two empty lists.
  RelayRegisterPayload relayRegistration{PeerNodeRole::relay, "other-relay", "Other", 4700, {}, {}};
  struct Case {
    const char* what;
    CommandMessage message;
    std::string reason;
  };
  const Case cases[] = {
      {"a relay's hello", CommandMessage::hello(PeerNodeRole::relay, "other-relay", "Other"),
       "節點角色=relay sender=Other"},
      {"a relay's registration",
       RelayMessages::relayRegister(relayRegistration, "other-relay", "Other"),
       "節點角色=relay sender=Other"},
      {"this node's own ID without a role",
       CommandMessage(CommandType::hello, relayID, "Me", std::nullopt), "節點角色=self sender=Me"},
      {"this node's own ID as a student", CommandMessage::hello(PeerNodeRole::student, relayID, "Me"),
       "節點角色=student sender=Me"},
      {"the other side's refusal", CommandMessage::loopRejectedAck("other-relay", "Other"),
       "收到對方 loop-rejected 回應"},
  };
  // Each case gets a fresh accepted link, so a closed link from one case cannot affect the next.
  for (const auto& c : cases) {
    auto link = accept();
    link->receive(c.message);
    ASSERT_FALSE(link->sent.empty()) << c.what;
    EXPECT_TRUE(link->sent.back().isLoopRejected()) << c.what;
    EXPECT_TRUE(link->closed) << c.what;
    EXPECT_TRUE(logged("RelayEngine 拒絕環路連線（" + c.reason + "）")) << c.what;
  }
  // None of the refused links was left registered as a downstream.
  EXPECT_TRUE(engine->downstreamSnapshot().empty());
}

// A student that is already registered and later greets as a relay is closed and removed. The
// topology report then shows zero downstreams.
TEST_F(Exchange, ARegisteredStudentThatTurnsOutARelayIsDropped) {
  auto other = student("Other");
  // Cleared so that back() can only be the report caused by the drop.
  topology.clear();
  other->receive(CommandMessage::hello(PeerNodeRole::relay, "Other-id", "Other"));
  EXPECT_TRUE(other->closed);
  EXPECT_TRUE(engine->downstreamSnapshot().empty());
  EXPECT_EQ(topology.back(), std::make_pair(false, std::int64_t{0}));
}

// Losing a student and losing the teacher each log their own line. Losing the teacher also empties
// the keyframe cache, so a later student is not served a frame from the old stream.
TEST_F(Exchange, LostLinksAreLoggedAndTheTeachersTakesTheCacheWithIt) {
  auto upstream = teacher("Teacher A");
  auto amy = student("Amy");
  sendVideo(upstream, keyframe());
  ASSERT_EQ(engine->cachedIDRCount(), 1u);

  amy->lose();
  EXPECT_TRUE(logged("RelayEngine 下游節點離線（Amy）"));
  upstream->lose();
  EXPECT_TRUE(logged("RelayEngine 上游連線中斷（Teacher A）"));
  EXPECT_EQ(topology.back(), std::make_pair(false, std::int64_t{0}));
  EXPECT_EQ(engine->cachedIDRCount(), 0u);

  auto bob = student("Bob");
  EXPECT_TRUE(bob->frames.empty());  // nothing cached: it waits for the next keyframe
}

// stop closes every link, including an accepted link that never greeted. It emits exactly one
// topology report and one log line; a second stop emits nothing.
TEST_F(Exchange, StopDiscardsEveryLinkSilentlyAndASecondStopDoesNothing) {
  auto upstream = teacher();
  auto amy = student("Amy");
  auto waiting = accept();
  // Cleared so that only what stop itself produces is counted.
  topology.clear();
  logs.clear();

  engine->stop();
  EXPECT_TRUE(upstream->closed && amy->closed && waiting->closed);
  EXPECT_EQ(topology, (std::vector<std::pair<bool, std::int64_t>>{{false, 0}}));
  EXPECT_EQ(logs, std::vector<std::string>{"RelayEngine 已停止中繼模式"});

  engine->stop();
  EXPECT_EQ(topology.size(), 1u);
  EXPECT_EQ(logs.size(), 1u);

  // Links accepted while stopped are closed at once; events of the old links are stale.
  auto late = accept();
  // A link accepted while the engine is stopped is closed immediately.
  EXPECT_TRUE(late->closed);
  // After a restart, a hello on a link from before the stop registers nothing.
  engine->start();
  amy->receive(CommandMessage::hello(PeerNodeRole::student, "Amy-id", "Amy"));
  EXPECT_TRUE(engine->downstreamSnapshot().empty());
}

TEST_F(Exchange, StartLogsTheListeningPort) {
  // The fixture's engine listens on relayPort, 4600, and the start log line carries it.
  EXPECT_TRUE(logged("RelayEngine 已啟動（中繼模式，監聽埠=4600）"));
}

// Accepted links that have not yet greeted are capped at maxPendingInboundLinks. One more evicts
// the oldest, not the newcomer, and the newcomer can still register.
TEST_F(Exchange, TooManySilentAcceptedLinksCloseTheOldest) {
  std::vector<std::shared_ptr<FakePeerLink>> links;
  for (std::size_t i = 0; i < RelayEngine::maxPendingInboundLinks; ++i) links.push_back(accept());
  EXPECT_FALSE(links.front()->closed);
  auto newest = accept();
  EXPECT_TRUE(links.front()->closed);
  EXPECT_FALSE(links[1]->closed);
  newest->receive(CommandMessage::hello(PeerNodeRole::student, "n", "Newest"));
  EXPECT_EQ(engine->downstreamSnapshot().size(), 1u);
}

// MARK: outbound links

TEST_F(Exchange, SelfDialsAreRefusedAndNothingIsDialled) {
  // There are three self-dials. The first is connectUpstream to a loopback name with spaces and
  // mixed case at the relay's own port. The second is connectDownstream whose peer ID is relayID,
  // at any address. The third is "[::1]" at the relay's own port. The log line keeps the host text
  // exactly as given.
  struct Case {
    std::function<void()> dial;
    std::string line;
  };
  const Case cases[] = {
      {[&] { engine->connectUpstream("  LocalHost ", relayPort); },
       "RelayEngine 拒絕上行環路自連（  LocalHost :4600）"},
      {[&] { engine->connectDownstream("10.0.0.9", 4477, std::string(relayID), "Me"); },
       "RelayEngine 拒絕環路自連（peerID=relay-id）"},
      {[&] { engine->connectDownstream("[::1]", relayPort, "s-1", "S"); },
       "RelayEngine 拒絕環路自連（本機監聽埠=4600）"},
  };
  for (const auto& c : cases) {
    c.dial();
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
  EXPECT_TRUE(network->dialled.empty());

  // The same loopback name on another port, 4601, is dialled. Only the relay's own port counts as
  // a self-dial.
  engine->connectUpstream("localhost", relayPort + 1);
  EXPECT_EQ(network->dialled, std::vector<std::string>{"localhost:4601"});
}

// A dialled teacher is the upstream as soon as it is dialled, before any answer. The link is
// started and sent hello, then a relayRegister JSON payload describing this relay.
TEST_F(Exchange, DialledTeacherIsTheUpstreamAtOnceAndIsSentHelloAndRegistration) {
  engine->connectUpstream("127.0.0.1", 4477);
  ASSERT_EQ(network->outgoing.size(), 1u);
  auto upstream = network->outgoing[0];
  EXPECT_TRUE(upstream->started);
  EXPECT_TRUE(engine->isUpstreamPeer(*upstream));
  ASSERT_EQ(upstream->sent.size(), 2u);
  EXPECT_EQ(upstream->sent[0].type(), CommandType::hello);
  EXPECT_EQ(upstream->sent[0].payload(), "relay");
  EXPECT_EQ(upstream->sent[1].type(), CommandType::relayRegister);
  const auto registration = RelayRegisterPayload::fromJSONText(*upstream->sent[1].payload());
  ASSERT_TRUE(registration);
  EXPECT_EQ(*registration,
            (RelayRegisterPayload{PeerNodeRole::relay, relayID, relayName, relayPort, {}, {}}));

  // The teacher's answer keeps the link as the upstream and does not register it as a downstream.
  upstream->receive(CommandMessage::helloAck(PeerNodeRole::teacher, "t", "T"));
  EXPECT_TRUE(engine->isUpstreamPeer(*upstream));
  EXPECT_TRUE(engine->downstreamSnapshot().empty());

  // A second dial replaces the first link.
  engine->connectUpstream("127.0.0.1", 4478);
  EXPECT_TRUE(upstream->closed);
  EXPECT_TRUE(engine->isUpstreamPeer(*network->outgoing[1]));
}

// A dialled student is sent only hello. Its helloAck registers it under the ID and name given to
// connectDownstream, not the ones in the ack. The student is then sent streamStart and the cached
// keyframe.
TEST_F(Exchange, DialledStudentRegistersUnderTheNamesTheTeacherGave) {
  auto upstream = teacher();
  command(upstream, CommandType::streamStart);
  sendVideo(upstream, keyframe());
  engine->connectDownstream("127.0.0.1", 4477, std::string("s-1"), std::string("Bob"));
  auto bob = network->outgoing.at(0);
  ASSERT_EQ(bob->sent.size(), 1u);
  EXPECT_EQ(bob->sent[0].type(), CommandType::hello);

  bob->receive(CommandMessage::helloAck(PeerNodeRole::student, "someone-else", "Mallory"));
  EXPECT_TRUE(logged("RelayEngine 出站下游連線已就緒：Bob"));
  const auto downstream = engine->downstreamSnapshot();
  ASSERT_EQ(downstream.size(), 1u);
  EXPECT_EQ(downstream[0].id, "s-1");
  EXPECT_EQ(downstream[0].name, "Bob");
  // No helloAck of its own: the student was answering the relay.
  ASSERT_EQ(bob->sent.size(), 2u);
  EXPECT_EQ(bob->sent[1].type(), CommandType::streamStart);
  EXPECT_EQ(bob->sent[1].payload(), "unicast");
  ASSERT_EQ(bob->frames.size(), 1u);

  // Its own hello later only refreshes the identity.
  bob->receive(CommandMessage::hello(PeerNodeRole::student, "s-1b", "Bobby"));
  EXPECT_EQ(engine->downstreamSnapshot()[0].name, "Bobby");
  // That hello is answered with a single helloAck, the only one this link has been sent.
  EXPECT_EQ(bob->sentOfType(CommandType::helloAck).size(), 1u);
}

// Builds a teacher's relayAssign for relay "relay-id" with slot 3. replaceExisting decides whether
// outbound links not in the list are closed.
CommandMessage assignment(std::vector<RelayDownstreamTarget> targets, bool replaceExisting) {
  return RelayMessages::relayAssign({"relay-id", 3, std::move(targets), replaceExisting},
                                    "teacher-id", "Teacher");
}

// Of the six targets only two are dialled. The duplicate s-1, the relay's own ID, the target
// without a host and the one with port 0 are skipped. Dials keep target order and use the form
// host:port.
TEST_F(Exchange, AssignmentDialsEachTargetOnceAndSkipsSelfAndTargetsWithoutAddress) {
  auto upstream = teacher();
  upstream->receive(assignment(
      {
          {"s-1", "One", "10.0.0.1", 4477},
          {"s-1", "One again", "10.0.0.1", 4477},
          {relayID, "Me", "10.0.0.2", 4477},
          {"s-3", "No host", std::nullopt, 4477},
          {"s-4", "Port zero", "10.0.0.4", 0},
          {"s-5", "Five", "10.0.0.5", 4480},
      },
      false));
  EXPECT_EQ(network->dialled, (std::vector<std::string>{"10.0.0.1:4477", "10.0.0.5:4480"}));
  // The assignment's slot, 3, is reported in the telemetry payload.
  EXPECT_EQ(engine->buildTelemetryPayload().relaySlot, 3);
  EXPECT_TRUE(upstreamCommands.empty());  // an assignment is the relay's, not this computer's
}

// A replacing assignment with no targets closes every outbound link, whether registered (one) or
// still waiting (two). It keeps the inbound student, the silent inbound link and the teacher, so
// the count falls from 2 to 1.
TEST_F(Exchange, ReplacingAssignmentWithNoTargetsClosesOnlyOutboundLinks) {
  auto upstream = teacher();
  auto inbound = student("Inbound");
  auto waitingInbound = accept();
  upstream->receive(assignment({{"s-1", "One", "10.0.0.1", 4477}, {"s-2", "Two", "10.0.0.2", 4477}},
                               false));
  auto one = network->outgoing.at(0);
  auto two = network->outgoing.at(1);
  one->receive(CommandMessage::helloAck(PeerNodeRole::student, "s-1", "One"));
  ASSERT_EQ(engine->downstreamSnapshot().size(), 2u);

  upstream->receive(assignment({}, true));
  EXPECT_TRUE(one->closed);
  EXPECT_TRUE(two->closed);
  EXPECT_FALSE(inbound->closed);
  EXPECT_FALSE(waitingInbound->closed);
  EXPECT_FALSE(upstream->closed);
  const auto left = engine->downstreamSnapshot();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "Inbound");
  EXPECT_EQ(topology.back(), std::make_pair(true, std::int64_t{1}));
}

// On replacement, s-2 is kept and not dialled again, s-1 is closed, and only s-3 is dialled: three
// dials in all.
TEST_F(Exchange, ReplacingAssignmentKeepsWantedTargetsAndDialsNewOnes) {
  auto upstream = teacher();
  upstream->receive(assignment({{"s-1", "One", "10.0.0.1", 4477}, {"s-2", "Two", "10.0.0.2", 4477}},
                               false));
  upstream->receive(assignment({{"s-2", "Two", "10.0.0.2", 4477}, {"s-3", "Three", "10.0.0.3", 4477}},
                               true));
  EXPECT_TRUE(network->outgoing[0]->closed);
  EXPECT_FALSE(network->outgoing[1]->closed);
  EXPECT_EQ(network->dialled.back(), "10.0.0.3:4477");
  EXPECT_EQ(network->dialled.size(), 3u);
}

// Builds students targets with IDs s-i, names Si, hosts 10.0.1.i and port 4477, so classOf(40)
// ends at 10.0.1.39.
std::vector<RelayDownstreamTarget> classOf(std::size_t students) {
  std::vector<RelayDownstreamTarget> targets;
  for (std::size_t i = 0; i < students; ++i) {
    targets.push_back({"s-" + std::to_string(i), "S" + std::to_string(i),
                       "10.0.1." + std::to_string(i), 4477});
  }
  return targets;
}

// Forty targets stay under maxOutboundDownstreams, because no cap line is logged. Each
// acknowledged link registers, and the fortieth gets streamStart and the cached keyframe just as
// the first does.
TEST_F(Exchange, AClassOfFortyAssignedToOneRelayIsDialledAndServed) {
  auto upstream = teacher();
  command(upstream, CommandType::streamStart);
  sendVideo(upstream, keyframe());
  upstream->receive(assignment(classOf(40), false));
  ASSERT_EQ(network->dialled.size(), 40u);
  EXPECT_EQ(network->dialled.back(), "10.0.1.39:4477");
  for (std::size_t i = 0; i < 40; ++i) {
    network->outgoing.at(i)->receive(
        CommandMessage::helloAck(PeerNodeRole::student, "x", "x"));
  }
  EXPECT_EQ(engine->downstreamSnapshot().size(), 40u);
  EXPECT_EQ(topology.back(), std::make_pair(true, std::int64_t{40}));
  // The last one joins the running stream like the first.
  const auto& last = network->outgoing.at(39);
  EXPECT_EQ(last->sentOfType(CommandType::streamStart).size(), 1u);
  EXPECT_EQ(last->frames.size(), 1u);
  EXPECT_TRUE(logged("RelayEngine 出站下游連線已就緒：S39"));
  EXPECT_TRUE(std::none_of(logs.begin(), logs.end(), [](const std::string& line) {
    return line.starts_with("RelayEngine 出站下游連線已達上限");
  }));
}

// With cap+8 targets, exactly cap are dialled. IDs start at s-0, so the first skipped target is
// s-cap, and it is named in a single cap log line.
TEST_F(Exchange, OutboundLinksAreCapped) {
  constexpr auto cap = RelayEngine::maxOutboundDownstreams;
  auto upstream = teacher();
  upstream->receive(assignment(classOf(cap + 8), false));
  EXPECT_EQ(network->dialled.size(), cap);
  const std::string atCap =
      "RelayEngine 出站下游連線已達上限（" + std::to_string(cap) + "），略過：";
  EXPECT_TRUE(logged(atCap + "s-" + std::to_string(cap)));
  EXPECT_FALSE(logged(atCap + "s-" + std::to_string(cap + 1)));  // one line, not one per target
  // Inbound students are not outbound links and still register.
  auto inbound = student("Inbound");
  EXPECT_EQ(inbound->sentOfType(CommandType::helloAck).size(), 1u);
}

// A student already served inbound under a1 is not dialled again. removeDownstream closes the link
// whether it is an inbound registered one or an outbound one still waiting, and each removal sends
// one topology report.
TEST_F(Exchange, RemoveDownstreamClosesItsLinkAndTellsTheOwner) {
  auto amy = student("Amy", "a-1");
  engine->connectDownstream("10.0.0.1", 4477, std::string("a-1"), std::string("Amy"));
  EXPECT_TRUE(network->dialled.empty());  // already served: not dialled twice
  engine->connectDownstream("10.0.0.2", 4477, std::string("b-1"), std::string("Bob"));
  topology.clear();

  engine->removeDownstream("a-1");
  engine->removeDownstream("b-1");
  EXPECT_TRUE(amy->closed);
  EXPECT_TRUE(network->outgoing[0]->closed);
  EXPECT_TRUE(engine->downstreamSnapshot().empty());
  EXPECT_EQ(topology.size(), 2u);
}

}  // namespace
}  // namespace orvessa::test

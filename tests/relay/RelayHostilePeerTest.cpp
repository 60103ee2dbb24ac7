// A relay among strangers: a second teacher claim while the teacher is heard from, students by
// the thousand, names by the megabyte, and commands that are too large or never read. Nothing of
// this may take the class away from its teacher or cost the relay more than a bounded share.

#include "../net/FakeWebSocketTransport.h"
#include "RelayEngineFixture.h"
#include "control/PeerText.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayMessages.h"

using namespace std::chrono_literals;

namespace orvessa::test {
namespace {

struct HostilePeers : RelayEngineFixture {
  std::shared_ptr<FakePeerLink> claimTeacher(const std::string& id, const std::string& name) {
    auto link = accept();
    link->receive(CommandMessage::hello(PeerNodeRole::teacher, id, name));
    return link;
  }
};

TEST_F(HostilePeers, ASecondTeacherIsRefusedWhileTheTeacherIsHeardFromAndItsCommandsGoNowhere) {
  auto real = teacher("Teacher A");
  auto amy = student("Amy");
  scheduler.advance(3s);
  command(real, CommandType::unlock);  // the teacher speaks: it is alive
  scheduler.advance(3s);

  auto impostor = claimTeacher("impostor-id", "Mallory\n偽造");
  EXPECT_TRUE(impostor->closed);
  EXPECT_TRUE(impostor->sentOfType(CommandType::helloAck).empty());
  EXPECT_TRUE(engine->isUpstreamPeer(*real));
  EXPECT_FALSE(real->closed);
  EXPECT_EQ(engine->currentUpstreamName(), "Teacher A");
  EXPECT_TRUE(logged("RelayEngine 拒絕另一教師接管上游（sender=Mallory?偽造，id=impostor-id）："
                     "現任教師 Teacher A 仍在線"));

  command(impostor, CommandType::lock);
  EXPECT_TRUE(amy->sentOfType(CommandType::lock).empty());
  command(real, CommandType::lock);
  EXPECT_EQ(amy->sentOfType(CommandType::lock).size(), 1u);
}

TEST_F(HostilePeers, ATeacherFramesAndAnswersToPingsKeepItAlive) {
  auto real = teacher("Teacher A");
  // Silent for longer than the window, but the teacher answers the relay's pings.
  for (int second = 0; second < 20; ++second) {
    scheduler.advance(1s);
    for (const auto& ping : real->sentOfType(CommandType::ping)) {
      command(real, CommandType::pong, ping.payload(), "teacher-id");
    }
    real->sent.clear();
  }
  EXPECT_TRUE(claimTeacher("impostor-id", "Mallory")->closed);

  // A stream is as good as an answer.
  scheduler.advance(RelayEngine::upstreamLivenessWindow + 1s);
  sendVideo(real, keyframe());
  scheduler.advance(1s);
  EXPECT_TRUE(claimTeacher("impostor-id", "Mallory")->closed);
  EXPECT_TRUE(engine->isUpstreamPeer(*real));
}

TEST_F(HostilePeers, ATeacherThatWentQuietIsPingedAndThenReplaced) {
  auto quiet = teacher("Teacher A");
  scheduler.advance(2s);
  EXPECT_EQ(quiet->sentOfType(CommandType::ping).size(), 1u);
  scheduler.advance(RelayEngine::upstreamLivenessWindow);
  auto next = claimTeacher("teacher-b", "Teacher B");
  EXPECT_FALSE(next->closed);
  EXPECT_TRUE(engine->isUpstreamPeer(*next));
  EXPECT_TRUE(quiet->closed);
}

TEST_F(HostilePeers, TheSameTeacherReconnectingOrOneAfterALostLinkTakesOver) {
  auto first = teacher("Teacher A");
  auto again = teacher("Teacher A");  // same identity, new link: the old one was half-dead
  EXPECT_TRUE(engine->isUpstreamPeer(*again));
  EXPECT_TRUE(first->closed);

  again->lose();
  auto other = claimTeacher("teacher-b", "Teacher B");
  EXPECT_TRUE(engine->isUpstreamPeer(*other));
}

TEST_F(HostilePeers, TheSoundTheTeacherIsSendingCannotBeTakenOverByAnotherIdentity) {
  auto amy = student("Amy");
  auto openAudio = [this](const std::string& id) {
    auto link = accept();
    link->receive(CommandMessage(CommandType::hello, id, "Sender", std::string("audio")));
    return link;
  };
  auto audio = openAudio("teacher-id");
  audio->callbacks.onSoundCast(soundCast());
  ASSERT_EQ(amy->soundCasts.size(), 1u);

  auto stranger = openAudio("stranger-id");
  EXPECT_TRUE(stranger->closed);
  EXPECT_FALSE(audio->closed);
  EXPECT_TRUE(logged("RelayEngine 拒絕另一音訊連線接管（sender=Sender，id=stranger-id）：目前音訊連線仍在傳送"));
  EXPECT_FALSE(stranger->callbacks.onSoundCast);

  // The teacher reopening its sound takes over at once; once the sound has stopped for the
  // window, anyone may open it, as before.
  auto reopened = openAudio("teacher-id");
  EXPECT_TRUE(audio->closed);
  reopened->callbacks.onSoundCast(soundCast());
  scheduler.advance(RelayEngine::upstreamLivenessWindow);
  EXPECT_FALSE(openAudio("another-id")->closed);
  EXPECT_TRUE(reopened->closed);
}

TEST_F(HostilePeers, StudentsBeyondTheCapAreRefusedWithALogLine) {
  std::vector<std::shared_ptr<FakePeerLink>> students;
  for (std::size_t i = 0; i < RelayEngine::maxDownstreams; ++i) {
    students.push_back(student("S" + std::to_string(i)));
  }
  auto late = student("Late");
  EXPECT_TRUE(late->closed);
  EXPECT_TRUE(late->sentOfType(CommandType::helloAck).empty());
  EXPECT_EQ(engine->downstreamSnapshot().size(), RelayEngine::maxDownstreams);
  EXPECT_TRUE(logged("RelayEngine 下游節點已達上限（128），拒絕：Late"));
  // Those already registered are served as before; a place that frees up is taken again.
  EXPECT_FALSE(students.front()->closed);
  students.front()->lose();
  EXPECT_FALSE(student("Later")->closed);
  EXPECT_EQ(engine->downstreamSnapshot().size(), RelayEngine::maxDownstreams);
}

TEST_F(HostilePeers, ADialledStudentAnsweringBeyondTheCapIsRefusedToo) {
  for (std::size_t i = 0; i < RelayEngine::maxDownstreams; ++i) student("S" + std::to_string(i));
  engine->connectDownstream("127.0.0.1", 4700, "dialled-id", "Dialled");
  ASSERT_EQ(network->outgoing.size(), 1u);
  auto dialled = network->outgoing[0];
  dialled->receive(CommandMessage::helloAck(PeerNodeRole::student, "dialled-id", "Dialled"));
  EXPECT_TRUE(dialled->closed);
  EXPECT_EQ(engine->downstreamSnapshot().size(), RelayEngine::maxDownstreams);
}

TEST_F(HostilePeers, PeerGivenNamesAndIdentifiersAreCutBeforeTheyAreKept) {
  const std::string huge(1 << 20, 'n');
  const std::string cut(PeerText::maxStoredBytes, 'n');
  auto real = teacher(huge);
  EXPECT_EQ(engine->currentUpstreamName(), cut);

  student(huge, huge + "-id");
  // The relay dials a student the teacher named, and keeps the names the teacher gave.
  const std::string other(1 << 20, 'm');
  // A target whose host is longer than any host name is not dialled at all.
  RelayAssignPayload assignment{
      "relay", 1, {{other, other, "127.0.0.1", 4700}, {"h", "H", huge, 4701}}, false};
  real->receive(RelayMessages::relayAssign(assignment, "teacher-id", "Teacher"));
  ASSERT_EQ(network->outgoing.size(), 1u);
  network->outgoing[0]->receive(CommandMessage::helloAck(PeerNodeRole::student, "x", "x"));

  const auto downstream = engine->downstreamSnapshot();
  ASSERT_EQ(downstream.size(), 2u);
  // Sorted by name: the dialled student, then the one that dialled in.
  EXPECT_EQ(downstream[0].name, std::string(PeerText::maxStoredBytes, 'm'));
  EXPECT_EQ(downstream[0].id, std::string(PeerText::maxStoredBytes, 'm'));
  EXPECT_EQ(downstream[1].name, cut);
  EXPECT_EQ(downstream[1].id, cut);
  for (const auto& line : logs) EXPECT_LE(line.size(), 1024u) << line.substr(0, 80);
}

TEST_F(HostilePeers, ACommandLargerThanTheBoundIsNotFannedOutAndIsLoggedOncePerKind) {
  auto upstream = teacher();
  auto amy = student("Amy");
  auto bob = student("Bob");
  const std::string huge(15 << 20, 'p');
  for (int i = 0; i < 5; ++i) command(upstream, CommandType::ping, huge);
  command(upstream, CommandType::launchApp, std::string(RelayEngine::maxRelayedCommandBytes, 'a'));
  EXPECT_TRUE(amy->sentOfType(CommandType::ping).empty());
  EXPECT_TRUE(bob->sentOfType(CommandType::launchApp).empty());
  EXPECT_TRUE(upstreamCommands.empty());
  EXPECT_EQ(engine->statistics().commandsTooLarge, 6u);
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const auto& line) { return line.starts_with("RelayEngine 指令過大未轉發（ping"); }),
            1);
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const auto& line) {
    return line.starts_with("RelayEngine 指令過大未轉發（launchApp，") && line.ends_with("上限 65536）");
  }));

  // A student's oversized answer does not go up either; an ordinary one does.
  command(amy, CommandType::pong, huge, "Amy-id");
  command(amy, CommandType::pong, "ok", "Amy-id");
  ASSERT_EQ(upstream->sentOfType(CommandType::pong).size(), 1u);
  EXPECT_EQ(upstream->sentOfType(CommandType::pong)[0].payload(), "ok");

  command(upstream, CommandType::ping, "small");
  EXPECT_EQ(amy->sentOfType(CommandType::ping).size(), 1u);
}

// A student on a real link whose far side never takes a byte: the relay stops handing it
// commands once the link holds the bound, and the other students get every one.
TEST_F(HostilePeers, CommandsForAStudentThatNeverReadsStayBoundedInBytes) {
  auto io = scheduler.makeQueue("orvessa.peer.io");
  auto transport = std::make_shared<FakeWebSocketTransport>(io);
  auto stalled = PeerConnection::make(PeerConnection::Mode::server, transport, io,
                                      scheduler.makeQueue("orvessa.test.commands"), scheduler);
  engine->acceptPeer(stalled);
  transport->becomeReady();
  scheduler.runUntilIdle();
  transport->deliver(*CommandMessage::hello(PeerNodeRole::student, "stalled-id", "Stalled").encoded(), true);
  scheduler.runUntilIdle();
  auto upstream = teacher();
  auto amy = student("Amy");
  ASSERT_EQ(engine->downstreamSnapshot().size(), 2u);

  const std::string payload(60 * 1024, 'x');
  constexpr int commands = 100;  // 6 MB in all
  for (int i = 0; i < commands; ++i) {
    command(upstream, CommandType::ping, payload);
    scheduler.runUntilIdle();
  }
  EXPECT_LE(stalled->queuedCommandBytes(),
            RelayEngine::maxQueuedRelayedCommandBytes + RelayEngine::maxRelayedCommandBytes);
  EXPECT_GE(stalled->queuedCommandBytes(), RelayEngine::maxQueuedRelayedCommandBytes / 2);
  EXPECT_FALSE(stalled->isClosedState());
  EXPECT_EQ(amy->sentOfType(CommandType::ping).size(), static_cast<std::size_t>(commands));
  EXPECT_GT(engine->statistics().commandCopiesSkipped, 0u);
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const auto& line) {
    return line.starts_with("RelayEngine 對方未讀取，略過轉發指令（peer=Stalled");
  }));

  engine->stop();
  stalled->close();
  scheduler.runUntilIdle();
}

TEST_F(HostilePeers, RepliesForATeacherThatStopsReadingStayBounded) {
  auto upstream = teacher();
  auto amy = student("Amy");
  upstream->readsCommands = false;
  const std::string payload(60 * 1024, 'x');
  for (int i = 0; i < 100; ++i) command(amy, CommandType::pong, payload, "Amy-id");
  EXPECT_LE(upstream->unreadCommandBytes,
            RelayEngine::maxQueuedRelayedCommandBytes + RelayEngine::maxRelayedCommandBytes);
  EXPECT_FALSE(upstream->closed);
}

}  // namespace
}  // namespace orvessa::test

// The listener on the manual scheduler: links a test drives by hand stand for the teachers, so
// every rule with a delay is proven by moving the clock, not by waiting.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "ListenerFixture.h"
#include "FakeMulticastReceiver.h"
#include "FakePeerNetwork.h"
#include "FakePeerLink.h"
#include "control/ClassroomContext.h"
#include "control/PreferenceKeys.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "guard/QuitGuard.h"
#include "net/PeerAdvertiser.h"
#include "net/PeerNetwork.h"
#include "node/CommandListener.h"
#include "node/CommandRouter.h"
#include "node/TeacherLinks.h"
#include "platform/headless/HeadlessAlertPresenter.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "platform/linux/Sdl2AudioOutput.h"
#include "playback/BroadcastAudioPlayer.h"
#include "playback/StudentVideoPipeline.h"
#include "runtime/ManualScheduler.h"
#include "runtime/StrandQueue.h"
#include "runtime/SystemClock.h"
#include "runtime/WorkerPool.h"
#include "support/MemoryPreferenceStore.h"
#include "support/RecordingSystemActions.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

// A real TCP connection over loopback from `clientAddress` to 127.0.0.1, accepted by a listening
// socket that is plain IPv4 or IPv6 with IPv4 mapped (as the advertised listener's is where the
// system has IPv6). Empty when the system cannot make it.
class LoopbackConnection {
 public:
  // Opens a listener on a system-chosen port, connects a client bound to clientAddress, accepts,
  // and closes the listener; on any failure accepted_ stays -1 and isOpen() is false.
  LoopbackConnection(bool dualStackListener, const char* clientAddress) {
    const int listening = dualStackListener ? listenDualStack() : listenIPv4();
    if (listening < 0) return;
    // Binding the client to its own loopback address lets a test tell two connections apart by
    // source; sin_port left 0 lets the system pick the client port.
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = ::inet_addr(clientAddress);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ::inet_addr("127.0.0.1");
    to.sin_port = htons(port_);
    // connect completes against the listen backlog before accept is called, so one thread makes
    // both ends.
    if (::bind(client_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::connect(client_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      accepted_ = ::accept(listening, nullptr, nullptr);
    }
    ::close(listening);
  }
  // Only the client end is closed here; the accepted end goes to take()'s caller.
  ~LoopbackConnection() {
    if (client_ >= 0) ::close(client_);
  }
  bool isOpen() const { return accepted_ >= 0; }
  AcceptedConnection take() {
    // Sets accepted_ to -1 as it hands the descriptor over, so isOpen() is false afterwards.
    return AcceptedConnection{AcceptedSocket(std::exchange(accepted_, -1), false), {}};
  }

 private:
  int listenIPv4() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ::inet_addr("127.0.0.1");
    return listenOn(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  // With IPV6_V6ONLY off, the IPv6 socket also takes IPv4 clients, whose addresses then show as
  // ::ffff:a.b.c.d; the test checks the listener still finds their IPv4 source.
  int listenDualStack() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    // A system without IPv6 gives -1 here, and the dual-stack case is skipped.
    if (fd < 0) return -1;
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &local.sin6_addr);
    return listenOn(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  // The address's port is 0, so bind picks a free port; getsockname reads it back into port_,
  // which the client's connect uses.
  int listenOn(int fd, sockaddr* local, socklen_t length) {
    if (fd < 0 || ::bind(fd, local, length) != 0 || ::listen(fd, 4) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    // The family tells which structure holds the port, sin6_port or sin_port.
    port_ = ntohs(bound.ss_family == AF_INET6
                      ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                      : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    return fd;
  }

  std::uint16_t port_ = 0;
  int client_ = -1;
  int accepted_ = -1;
};

// Each accepted teacher is started and greeted with hello "student", and the log line shows the
// count of 2; a ping is answered only on its own link, with its payload and this node's ID.
TEST_F(CommandListenerTest, AcceptedTeachersAreGreetedCountedAndAnsweredOnTheirOwnLink) {
  auto first = connectTeacher();
  auto second = connectTeacher();
  EXPECT_TRUE(first->started);
  ASSERT_EQ(first->sentOfType(CommandType::hello).size(), 1u);
  EXPECT_EQ(first->sentOfType(CommandType::hello)[0].payload(), "student");
  EXPECT_EQ(listener->connectionCount(), 2);
  EXPECT_TRUE(logged("教師已連線（2 台）"));

  receive(*second, teacher(CommandType::ping, "42"));
  EXPECT_TRUE(first->sentOfType(CommandType::pong).empty());
  ASSERT_EQ(second->sentOfType(CommandType::pong).size(), 1u);
  EXPECT_EQ(second->sentOfType(CommandType::pong)[0].payload(), "42");
  EXPECT_EQ(second->sentOfType(CommandType::pong)[0].senderID(), "sim-Lab-02");
}

// The listener handed out holds the whole node: the links and controls live while any holder
// does, and end with the last one (nothing inside the node holds it back).
TEST_F(CommandListenerTest, TheNodeLivesWhileItsListenerIsHeldAndEndsWithTheLastHolder) {
  auto link = connectTeacher();
  std::shared_ptr<CommandListener> holder = listener;
  std::weak_ptr<CommandListener> watch = listener;
  // The test's pointer is dropped while `holder` still keeps the node, so the link must go on
  // answering.
  listener.reset();
  receive(*link, teacher(CommandType::ping, "7"));
  ASSERT_EQ(link->sentOfType(CommandType::pong).size(), 1u);
  EXPECT_FALSE(link->closed);

  holder.reset();
  // Queued work runs before the checks, so the node's end is seen in full: freed, and its link
  // closed.
  scheduler.runUntilIdle();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(link->closed);
}

TEST_F(CommandListenerTest, AConnectionIsATeacherOnlyOnceItsHandshakeHasFinished) {
  listener->clearLog();
  auto scan = std::make_shared<FakePeerLink>();
  // Accepted but not ready, as before a handshake finishes: not counted, and its loss leaves no
  // log line, so the log ends up with only the one connected line.
  listener->acceptPeerLink(scan);
  EXPECT_EQ(listener->connectionCount(), 0);
  scan->lose();  // a port scan or a failed TLS attempt
  auto teacherLink = std::make_shared<FakePeerLink>();
  listener->acceptPeerLink(teacherLink);
  EXPECT_EQ(listener->connectionCount(), 0);
  teacherLink->becomeReady();
  EXPECT_EQ(listener->connectionCount(), 1);
  EXPECT_EQ(std::vector<std::string>(listener->log().lines().begin(), listener->log().lines().end()),
            std::vector<std::string>{"教師已連線（1 台）"});
}

TEST_F(CommandListenerTest, UnfinishedHandshakesAreCappedByClosingTheOldest) {
  const auto cap = TeacherLinks::maxHandshakingLinks;
  // cap + 10 unfinished handshakes: the 10 oldest are closed and exactly cap stay open.
  for (std::size_t i = 0; i < cap + 10; ++i) listener->acceptPeerConnection(AcceptedConnection{});
  ASSERT_EQ(network->accepted.size(), cap + 10);
  const auto open = std::count_if(network->accepted.begin(), network->accepted.end(),
                                  [](const auto& link) { return !link->closed; });
  EXPECT_EQ(static_cast<std::size_t>(open), cap);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(network->accepted[i]->closed) << i;

  // The newest is a teacher whose handshake finishes: it is counted.
  network->accepted.back()->becomeReady();
  EXPECT_EQ(listener->connectionCount(), 1);
  EXPECT_FALSE(network->accepted.back()->closed);
}

TEST_F(CommandListenerTest, ALockCommandIsAnsweredWithWhatTheLockAchieved) {
  auto link = connectTeacher();
  // Collects lockResult from each helloAck in order, so each lock command adds one entry.
  const auto lockResults = [&] {
    std::vector<std::string> results;
    for (const auto& answer : link->sentOfType(CommandType::helloAck)) {
      if (auto result = answer.lockResult()) results.push_back(*result);
    }
    return results;
  };
  receive(*link, teacher(CommandType::lock));
  EXPECT_EQ(lockResults(), std::vector<std::string>{"locked"});

  // A desktop where no program may take the input, before the input guard: the screens are
  // covered, the teacher is told the input is not blocked, and why.
  receive(*link, teacher(CommandType::unlock));
  // The lock still holds and covers the screens, but the result is partial with the reason in
  // parentheses.
  interceptor.refuseAsUnguardedDesktop("guard not installed");
  receive(*link, teacher(CommandType::lock));
  EXPECT_TRUE(listener->isLocked());
  EXPECT_EQ(lockResults(), (std::vector<std::string>{
                               "locked", "partial: input not blocked (guard not installed)"}));

  // No display at all (a headless node): the lock is kept, and the teacher hears it covers
  // nothing.
  receive(*link, teacher(CommandType::unlock));
  interceptor.setPermissionGranted(true);
  // Input is allowed again and every screen removed: the lock is kept, and the result says nothing
  // was covered.
  windowSystem.setScreens({});
  receive(*link, teacher(CommandType::lock));
  EXPECT_EQ(lockResults().back(), "partial: no screen covered (no display)");
}

TEST_F(CommandListenerTest, ShutdownLeavesTheLockRunsThePowerChainAndQuitsAfterTheDelay) {
  auto link = connectTeacher();
  receive(*link, teacher(CommandType::lock));
  EXPECT_TRUE(logged("收到鎖定指令"));
  EXPECT_TRUE(listener->isLocked());

  receive(*link, teacher(CommandType::shutdown));
  EXPECT_TRUE(logged("收到關機指令"));
  EXPECT_EQ(systemActions.powerActions, std::vector<PowerAction>{PowerAction::shutdown});
  EXPECT_TRUE(quitGuard.isAuthorizedToQuit());
  EXPECT_FALSE(kiosk->isLocked());
  EXPECT_FALSE(preferences->readFlag(PreferenceKeys::lockPersisted));
  // One millisecond before terminateDelay nothing has quit; at exactly the delay it has. By then
  // the lock is released and its persisted flag cleared.
  scheduler.advance(CommandRouter::terminateDelay - 1ms);
  EXPECT_FALSE(terminated);
  scheduler.advance(1ms);
  EXPECT_TRUE(terminated);
}

// The wipe's report may come later than the command (from the session's agent): it is logged
// and answered when it comes, and only logged when its link has gone in between.
TEST_F(CommandListenerTest, TheWipeIsAnsweredWhenItsReportComesAndNotToALinkThatHasGone) {
  // Wipes are held until finishWipe, so the report arrives after the command, as an agent's would.
  systemActions.holdWipes = true;
  auto link = connectTeacher();
  receive(*link, teacher(CommandType::deleteAllFiles));
  EXPECT_TRUE(logged("收到清空文件指令（Documents + Downloads）"));
  EXPECT_TRUE(link->sentOfType(CommandType::wipeResult).empty());

  // finishWipe is true when a held wipe was waiting; the drain delivers its answer to the link.
  ASSERT_TRUE(systemActions.finishWipe("Documents: 3 removed"));
  scheduler.runUntilIdle();
  ASSERT_EQ(link->sentOfType(CommandType::wipeResult).size(), 1u);
  EXPECT_EQ(link->sentOfType(CommandType::wipeResult)[0].payload(), "Documents: 3 removed");
  EXPECT_TRUE(logged("Documents: 3 removed"));

  receive(*link, teacher(CommandType::deleteAllFiles));
  // The link is lost before its report comes: the report is still logged, and both wipes were run.
  link->lose();
  link.reset();
  scheduler.runUntilIdle();
  ASSERT_TRUE(systemActions.finishWipe("Downloads: 1 removed"));
  EXPECT_TRUE(logged("Downloads: 1 removed"));
  EXPECT_EQ(systemActions.wipes, 2);
}

// The teacher's password command needs a classroom PIN on both ends.
struct ClassroomPIN {
  // Installs a context with this PIN and TLS off; the destructor installs a plain "node" context,
  // so later tests do not inherit the PIN. Each context gets a fresh memory store.
  explicit ClassroomPIN(const char* pin) { use({"node", "--classroom-pin", pin, "--disable-tls"}); }
  ~ClassroomPIN() { use({"node"}); }
  static void use(std::vector<std::string> arguments) {
    ClassroomContext::install(std::make_shared<ClassroomContext>(
        std::move(arguments), std::make_shared<MemoryPreferenceStore>(), SystemClock::shared()));
  }
};

TEST_F(CommandListenerTest, CommandsWithoutTheirPayloadDoNothing) {
  ClassroomPIN pin("1234");  // so the password command is refused for its payload, not its PIN
  auto link = connectTeacher();
  listener->clearLog();
  // Each command is sent with an empty payload: nothing is done and nothing is logged.
  for (auto type : {CommandType::launchApp, CommandType::setAdminPassword,
                    CommandType::setBrightness, CommandType::switchDisplay}) {
    receive(*link, teacher(type));
  }
  EXPECT_TRUE(systemActions.launched.empty());
  EXPECT_FALSE(kioskConfig.hasAdminPassword());
  EXPECT_TRUE(systemActions.brightnessLevels.empty());
  EXPECT_TRUE(listener->log().lines().empty());

  receive(*link, teacher(CommandType::setAdminPassword, "correct horse"));
  EXPECT_TRUE(kioskConfig.hasAdminPassword());
}

TEST_F(CommandListenerTest, TeacherPasswordIsStoredWhenLongEnoughAndNeverLogged) {
  ClassroomPIN pin("1234");
  auto link = connectTeacher();
  // "short" has 5 characters, below the minimum the refusal names; "correct horse" has 13 and is
  // stored.
  receive(*link, teacher(CommandType::setAdminPassword, "short"));
  EXPECT_TRUE(logged("管理員密碼需至少 8 個字元"));
  EXPECT_FALSE(kioskConfig.hasAdminPassword());

  receive(*link, teacher(CommandType::setAdminPassword, "correct horse"));
  EXPECT_TRUE(logged("已接收教師端下發的管理員密碼"));
  EXPECT_TRUE(kioskConfig.verify("correct horse"));
  // The password never appears in any log line.
  for (const auto& line : listener->log().lines()) {
    EXPECT_EQ(line.find("correct horse"), std::string::npos);
  }
}

TEST_F(CommandListenerTest, RepeatedStreamStartHoldsOneKeepAliveAndStreamStopReleasesIt) {
  auto link = connectTeacher();
  // Two starts hold one keep-awake, not two: keepAwakeCount is 1, and a single stop brings it to
  // 0. A unicast start joins no audio multicast port.
  receive(*link, teacher(CommandType::streamStart));
  receive(*link, teacher(CommandType::streamStart, "Multicast"));  // exact match only: unicast
  EXPECT_TRUE(logged("單播高清畫面接收已啟動（H.264 libavcodec 解碼 over WebSocket）"));
  EXPECT_FALSE(audioPort->joinedPort);
  EXPECT_TRUE(listener->isBroadcasting());
  EXPECT_EQ(systemActions.keepAwakeCount, 1);

  receive(*link, teacher(CommandType::streamStop));
  EXPECT_FALSE(listener->isBroadcasting());
  EXPECT_EQ(systemActions.keepAwakeCount, 0);
}

TEST_F(CommandListenerTest, LosingTheLastTeacherLinkStopsTheStream) {
  auto first = connectTeacher();
  auto second = connectTeacher();
  receive(*first, teacher(CommandType::streamStart));
  // The stream outlives the first teacher's loss and stops only with the last, also releasing
  // keep-awake.
  first->lose();
  scheduler.runUntilIdle();
  EXPECT_TRUE(logged("教師連線已中斷"));
  EXPECT_EQ(listener->connectionCount(), 1);
  EXPECT_TRUE(listener->isBroadcasting());  // one teacher remains
  second->lose();
  scheduler.runUntilIdle();
  EXPECT_FALSE(listener->isBroadcasting());
  EXPECT_EQ(systemActions.keepAwakeCount, 0);
}

TEST_F(CommandListenerTest, ProbeReportsGoEveryFiveSecondsToTheFirstTeacherOfTheStart) {
  auto first = connectTeacher();
  auto second = connectTeacher();
  // Started by the second teacher, yet reports go to the first connected one every 5 s: 10 s gives
  // 2, and after the stop 10 s more gives none.
  receive(*second, teacher(CommandType::multicastProbeStart));
  EXPECT_EQ(probePort->joinedPort, 7000);
  scheduler.advance(10s);
  EXPECT_EQ(first->sentOfType(CommandType::multicastProbeReport).size(), 2u);
  EXPECT_TRUE(second->sentOfType(CommandType::multicastProbeReport).empty());
  receive(*second, teacher(CommandType::multicastProbeStop));
  scheduler.advance(10s);
  EXPECT_EQ(first->sentOfType(CommandType::multicastProbeReport).size(), 2u);
  EXPECT_TRUE(logged("組播探測統計已停止"));
}

TEST_F(CommandListenerTest, RelayAssignmentDialsTheFirstTargetWithAnAddressAndGreetsIt) {
  auto link = connectTeacher();
  // Target s0 has no host or port and is passed over; s1 is dialled and greeted, and its outgoing
  // link counts as the second connection.
  receive(*link, teacher(CommandType::relayAssign,
                         R"({"relayID":"R1","relaySlot":0,"replaceExisting":false,"targets":[)"
                         R"({"peerID":"s0","peerName":"S0"},)"
                         R"({"peerID":"s1","peerName":"S1","host":"127.0.0.1","port":4500}]})"));
  ASSERT_EQ(network->dialled, std::vector<std::string>{"127.0.0.1:4500"});
  EXPECT_EQ(network->outgoing[0]->sentOfType(CommandType::hello).size(), 1u);
  EXPECT_EQ(listener->connectionCount(), 2);
}

TEST_F(CommandListenerTest, BrightnessIsSetAndShownAsTheTruncatedPercentOfTheLevelAsWritten) {
  struct Case {
    const char* payload;
    std::optional<float> level;  // none: not a level, nothing set, nothing shown
    std::string shown;
  };
  // The log shows the level times 100 cut to a whole number: 0.999 shows 99, and -0.5 is passed on
  // as -50. "+1" and "1e-1" are levels; a double sign, words, a trailing space and "inf" are not.
  const std::vector<Case> cases = {
      {"0.7", 0.7f, "收到亮度指令：70%"},     {"0.57", 0.57f, "收到亮度指令：57%"},
      {"0.29", 0.29f, "收到亮度指令：29%"},   {"0.53", 0.53f, "收到亮度指令：53%"},
      {"+1", 1.0f, "收到亮度指令：100%"},     {"1e-1", 0.1f, "收到亮度指令：10%"},
      {"0.999", 0.999f, "收到亮度指令：99%"}, {"-0.5", -0.5f, "收到亮度指令：-50%"},
      {"+-0.5", std::nullopt, ""},            {"bright", std::nullopt, ""},
      {"0.5 ", std::nullopt, ""},             {"inf", std::nullopt, ""},
  };
  auto link = connectTeacher();
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.payload);
    listener->clearLog();
    systemActions.brightnessLevels.clear();
    receive(*link, teacher(CommandType::setBrightness, testCase.payload));
    // Not a level: nothing is set and nothing is logged.
    if (!testCase.level) {
      EXPECT_TRUE(systemActions.brightnessLevels.empty());
      EXPECT_TRUE(listener->log().lines().empty());
      continue;
    }
    EXPECT_EQ(systemActions.brightnessLevels, std::vector<float>{*testCase.level});
    EXPECT_TRUE(logged(testCase.shown));
  }
}

TEST_F(CommandListenerTest, AnAudioGreetingMakesASideLinkOnceWithoutAnAnswerOrATeacherCount) {
  auto link = connectTeacher();
  // The exact word "audio" makes a side link: no helloAck, no teacher count, one log line per
  // greeting, and its loss logs no teacher leaving.
  receive(*link, teacher(CommandType::hello, "audio"));
  receive(*link, teacher(CommandType::hello, "audio"));
  EXPECT_TRUE(link->sentOfType(CommandType::helloAck).empty());
  EXPECT_EQ(listener->connectionCount(), 0);
  EXPECT_EQ(std::count(listener->log().lines().begin(), listener->log().lines().end(),
                       std::string("音訊通道已建立")),
            2);
  listener->clearLog();
  link->lose();
  scheduler.runUntilIdle();
  EXPECT_FALSE(logged("教師連線已中斷"));  // a side link going is not a teacher leaving

  auto other = connectTeacher();
  receive(*other, teacher(CommandType::hello, "Audio"));  // only the exact word is a side link
  EXPECT_EQ(other->sentOfType(CommandType::helloAck).size(), 1u);
  EXPECT_EQ(listener->connectionCount(), 1);
}

TEST_F(CommandListenerTest, WithoutASoundDeviceTheAudioLinkIsToldAndTheScreenSaysSo) {
  // Set before restarting the listener, so its sound device fails to open.
  soundDeviceError = "no audio device";
  startListener({"orvessa-student", "--port", "0", "--student-name", "Lab-02"});
  auto link = connectTeacher();
  receive(*link, teacher(CommandType::hello, "audio"));
  // The teacher hears it on the audio link it opened, as a refusal of that link.
  const auto acks = link->sentOfType(CommandType::helloAck);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].payload(), "audio-unavailable: no audio device");
  EXPECT_EQ(listener->audioProblem(), std::optional<std::string>("no audio device"));
  const std::string warning = "⚠️ 音訊播放失敗，教師端的聲音無法在本機播放: no audio device";
  EXPECT_TRUE(logged(warning));

  // Chunks that try again change nothing; a second audio link is told at once.
  link->callbacks.onAudio(Bytes(4096, 0), AudioFormatInfo{48000, 2, 16, false, true});
  scheduler.runUntilIdle();
  EXPECT_EQ(link->sentOfType(CommandType::helloAck).size(), 1u);
  auto second = connectTeacher();
  receive(*second, teacher(CommandType::hello, "audio"));
  ASSERT_EQ(second->sentOfType(CommandType::helloAck).size(), 1u);
  EXPECT_EQ(second->sentOfType(CommandType::helloAck)[0].payload(),
            "audio-unavailable: no audio device");
}

TEST_F(CommandListenerTest, ARefusedCommandIsWarnedOfOnScreenUntilACommandGetsThrough) {
  auto link = connectTeacher();
  listener->clearLog();
  const std::string gateLine = "⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=Teacher";
  // Two refusals give one log line equal to the warning, without the peer's "from=" text.
  link->refuse(gateLine);
  link->refuse(gateLine);
  scheduler.runUntilIdle();
  ASSERT_TRUE(listener->refusedCommandWarning().has_value());
  // One plain line for the link, whatever it repeats; never the peer's own text.
  ASSERT_EQ(listener->log().lines().size(), 1u);
  EXPECT_EQ(listener->log().lines().front(), *listener->refusedCommandWarning());
  EXPECT_EQ(listener->log().lines().front().find("from="), std::string::npos);
  EXPECT_TRUE(listener->log().lines().front().starts_with("⚠️"));

  // A command that passes the gate shows the teacher gets through now.
  receive(*link, teacher(CommandType::ping));
  EXPECT_FALSE(listener->refusedCommandWarning().has_value());
  // And the warning goes with the last teacher link.
  link->refuse(gateLine);
  ASSERT_TRUE(listener->refusedCommandWarning().has_value());
  link->lose();
  scheduler.runUntilIdle();
  EXPECT_FALSE(listener->refusedCommandWarning().has_value());
}

TEST_F(CommandListenerTest, TheFixedUpstreamIsDialledAndGreetedAndItsLossStopsTheLastStream) {
  // The upstream is dialled at start, greeted with hello, and counted as a connection.
  startListener({"orvessa-student", "--port", "0", "--upstream", "127.0.0.1:4600"});
  ASSERT_EQ(network->dialled, std::vector<std::string>{"127.0.0.1:4600"});
  auto upstream = network->outgoing[0];
  EXPECT_TRUE(upstream->started);
  EXPECT_EQ(upstream->sentOfType(CommandType::hello).size(), 1u);
  EXPECT_EQ(listener->connectionCount(), 1);

  receive(*upstream, teacher(CommandType::streamStart));
  // The dialled address becomes the accepted multicast source; the upstream's loss stops the
  // stream without the teacher-gone log line.
  EXPECT_EQ(audioPort->accepted, std::vector<std::uint32_t>{::inet_addr("127.0.0.1")})
      << "the dialled address is the multicast source";
  listener->clearLog();
  upstream->lose();
  scheduler.runUntilIdle();
  EXPECT_TRUE(listener->log().lines().empty());
  EXPECT_EQ(listener->connectionCount(), 0);
  EXPECT_FALSE(listener->isBroadcasting());
}

TEST_F(CommandListenerTest, MulticastIsTakenFromTheAddressesOfTeacherLinksThatPassedTheGate) {
  struct Case {
    const char* name;
    bool dualStackListener;
  };
  const std::vector<std::uint32_t> teacherOnly = {::inet_addr("127.0.0.2")};
  for (const Case& c : {Case{"IPv4 listener", false}, Case{"IPv4 mapped into IPv6", true}}) {
    SCOPED_TRACE(c.name);
    // Two real connections from different loopback addresses; only the one that gets a command
    // through has its address accepted for audio and video multicast, and losing it empties both
    // lists.
    LoopbackConnection teacherConnection(c.dualStackListener, "127.0.0.2");
    LoopbackConnection silentConnection(c.dualStackListener, "127.0.0.3");
    if (c.dualStackListener && !teacherConnection.isOpen()) continue;  // no IPv6 here
    ASSERT_TRUE(teacherConnection.isOpen() && silentConnection.isOpen());
    listener->acceptPeerConnection(teacherConnection.take());
    listener->acceptPeerConnection(silentConnection.take());
    scheduler.runUntilIdle();
    // Accepted links are recorded in order, so the second to last is the teacher's.
    auto teacherLink = network->accepted[network->accepted.size() - 2];
    auto silentLink = network->accepted.back();
    teacherLink->becomeReady();
    silentLink->becomeReady();

    // The second holds its connection open but has never got a command through.
    receive(*teacherLink, teacher(CommandType::ping));
    EXPECT_EQ(audioPort->accepted, teacherOnly);
    EXPECT_EQ(pipeline->acceptedMulticastSources(), teacherOnly);

    teacherLink->lose();
    scheduler.runUntilIdle();
    EXPECT_EQ(audioPort->accepted, std::vector<std::uint32_t>{});
    EXPECT_EQ(pipeline->acceptedMulticastSources(), std::vector<std::uint32_t>{});
    silentLink->lose();
    scheduler.runUntilIdle();
  }
}

TEST_F(CommandListenerTest, AnAudioSideLinkFromTheUpstreamIsForgottenWhenLost) {
  startListener({"orvessa-student", "--port", "0", "--upstream", "127.0.0.1:4600"});
  auto upstream = network->outgoing[0];
  receive(*upstream, teacher(CommandType::hello, "audio"));
  std::weak_ptr<FakePeerLink> weak = upstream;
  // Clears the network's record and the test's own pointer, so only the listener could still hold
  // the link.
  network->outgoing.clear();
  upstream->lose();
  upstream.reset();
  scheduler.runUntilIdle();
  EXPECT_TRUE(weak.expired());  // nothing in the listener holds the lost link any more
}

// Takes every descriptor the process may open until it goes out of scope, so that opening a
// listening socket fails as it does on a machine that has run out.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    // The limit is lowered to at most 4096, so the loop that opens /dev/null until it fails ends
    // quickly; the destructor closes them all and restores the saved limit.
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 4096);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// The listener is started by the test itself.
struct UnstartedListenerTest : CommandListenerTest {
  // Prepares without starting, so a test can install a context or take descriptors before
  // startListener.
  void SetUp() override { prepare(); }
};

TEST_F(UnstartedListenerTest, AFailedAdvertisementIsLoggedAndKeepsTheLaunchPort) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker proves an object's type through a pipe of its own, so
  // with no descriptor left it reports every unproven call as made on a wrong object.
  GTEST_SKIP() << "needs every descriptor taken, which the sanitizer's own checks cannot bear";
#endif
  // The socket machinery's own descriptors are made on first use, before they run out.
  auto warmUp = network->advertiser("warm-up", 0, PeerNodeRole::student, "", nullptr);
  ASSERT_FALSE(warmUp->start(nullptr));
  warmUp->stop();
  {
    // Descriptors are taken only while the listener starts; the scope ends before the log is read.
    DescriptorsExhausted exhausted;
    startListener({"orvessa-student", "--port", "4999"});
  }
  const auto& lines = listener->log().lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("公布服務啟動失敗: ");
  }));
  // The advertisement failed, but the launch port is still the listening port reported.
  EXPECT_EQ(listener->listeningPort(), 4999);
}

TEST_F(CommandListenerTest, RepeatedAssignmentsKeepOneUpstreamLinkAndANewTargetReplacesIt) {
  auto teacherLink = connectTeacher();
  const auto assign = [&](int port) {
    receive(*teacherLink,
            teacher(CommandType::relayAssign,
                    R"({"relayID":"R1","relaySlot":0,"replaceExisting":true,"targets":[)"
                    R"({"peerID":"s1","peerName":"S1","host":"127.0.0.1","port":)" +
                        std::to_string(port) + "}]}"));
  };
  // 500 identical assignments dial once; a new port dials again and closes the old link, leaving
  // one upstream.
  for (int i = 0; i < 500; ++i) assign(4500);
  EXPECT_EQ(network->dialled.size(), 1u);
  assign(4501);
  ASSERT_EQ(network->dialled, (std::vector<std::string>{"127.0.0.1:4500", "127.0.0.1:4501"}));
  EXPECT_TRUE(network->outgoing[0]->closed);
  EXPECT_FALSE(network->outgoing[1]->closed);
  EXPECT_EQ(listener->connectionCount(), 2);  // the teacher and the one upstream
}

TEST_F(CommandListenerTest, ASwitchDisplayPayloadCannotForgeOrFloodTheOnScreenLog) {
  auto link = connectTeacher();
  listener->clearLog();
  // A payload with a newline, an escape and 1 MiB of 'x' gives one log line, control characters
  // shown as '?', at most 400 bytes long.
  receive(*link, teacher(CommandType::switchDisplay,
                         "2\n教師連線已中斷\x1b[2J" + std::string(1 << 20, 'x')));
  ASSERT_EQ(listener->log().lines().size(), 1u);
  const auto line = listener->log().lines().front();
  EXPECT_TRUE(line.starts_with("收到切換顯示器通知：2?教師連線已中斷?[2J"));
  EXPECT_LE(line.size(), 400u);
}

TEST_F(UnstartedListenerTest, AShortPINOrAPINWithoutTLSIsWarnedOfAtStart) {
  // PIN "1234" with TLS off: two warnings, one for each.
  ClassroomPIN weak("1234");
  startListener({"orvessa-student", "--port", "0"});
  const auto& lines = listener->log().lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.starts_with("⚠️ 教室 PIN"); }),
            2);  // short, and TLS is off
}

TEST_F(UnstartedListenerTest, ALongPINWithTLSGivesNoWarning) {
  // A long PIN, TLS not disabled: no warning lines. The plain context is restored at the end, as
  // ClassroomPIN's destructor would.
  ClassroomContext::install(std::make_shared<ClassroomContext>(
      std::vector<std::string>{"node", "--classroom-pin", "correct horse battery"},
      std::make_shared<MemoryPreferenceStore>(), SystemClock::shared()));
  startListener({"orvessa-student", "--port", "0"});
  const auto& lines = listener->log().lines();
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("⚠️");
  }));
  ClassroomPIN::use({"node"});
}

TEST_F(CommandListenerTest, IdentityAndNetworkFactsAreObservable) {
  // The values come from the fixture's simulated identity and network.
  const NodeState state = listener->state();
  EXPECT_EQ(state.deviceName, "Lab-02");
  EXPECT_EQ(state.deviceID, "sim-Lab-02");
  EXPECT_EQ(state.currentWiFiName, "Classroom");
  EXPECT_EQ(state.localIP, "10.0.0.7");
  EXPECT_NE(state.listeningPort, 0);  // the system's choice for "--port 0" is what is shown
}

}  // namespace

// Relay mode in the listener on the manual scheduler: the relay engine gets the service's links,
// its state reaches the listener's fields, and a dual-display relay obeys the teacher itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "ListenerFixture.h"
#include "net/PublishedService.h"
#include "net/ServicePublisher.h"
#include "node/RelayModeControl.h"
#include "packets/RelayFramePacket.h"
#include "relay/RelayEngine.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

// Keeps the TXT records the advertisers announce; they announce on their own queue.
class RecordingDiscovery final : public ServiceDiscovery {
 public:
  // Records the role that each published service announces, keyed by service name. The map is
  // guarded by the owner's mutex because publishing happens on the advertisers' queue while roleOf
  // polls from the test thread.
  class Publisher final : public ServicePublisher {
   public:
    explicit Publisher(RecordingDiscovery& owner) : owner_(owner) {}
    void publish(const PublishedService& service) override {
      std::lock_guard guard(owner_.lock_);
      // A service without a role key is stored with an empty role, which roleOf returns as is
      // rather than as (none).
      owner_.roles_[service.name] = service.txt.contains("role") ? service.txt.at("role") : "";
    }
    void withdraw() override {}

   private:
    RecordingDiscovery& owner_;
  };

  std::shared_ptr<ServicePublisher> makePublisher() override {
    return std::make_shared<Publisher>(*this);
  }
  // No browser is offered; these tests only watch what gets announced.
  std::shared_ptr<ServiceBrowser> makeBrowser() override { return nullptr; }

  // The role last announced for `name`, waiting up to 5 s for it to become `expected`.
  std::string roleOf(const std::string& name, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (true) {
      {
        std::lock_guard guard(lock_);
        auto it = roles_.find(name);
        // It returns on a match, or after the deadline with whatever was last recorded, so a
        // failing EXPECT prints the actual role instead of hanging.
        if ((it != roles_.end() && it->second == expected) ||
            std::chrono::steady_clock::now() > deadline) {
          return it == roles_.end() ? "(none)" : it->second;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::string> roles_;
};

// A loopback port nobody listens on at the moment of asking.
std::uint16_t freeLoopbackPort() {
  // Binding with sin_port left at zero lets the kernel pick an unused port, which getsockname
  // reads back before the socket is closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // sin_port is in network byte order, so ntohs turns it into the host value the tests pass to
  // --port.
  return ntohs(address.sin_port);
}

// Opens a TCP connection to 127.0.0.1:port; -1 when refused.
int connectLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
  address.sin_port = htons(port);
  // The socket is closed when connect fails, so a refused attempt leaves no open descriptor.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  ::close(fd);
  return -1;
}

Bytes keyframe() {
  // Marked as a keyframe (first argument true), so the relay engine has an IDR frame to cache and
  // forward downstream.
  const Bytes sps = {0x67, 0x01}, pps = {0x68, 0x02}, payload = {0, 0, 0, 2, 0x65, 0x10};
  return RelayFramePacket::buildFZHVFrame(true, sps, pps, payload);
}

struct RelayModeTest : CommandListenerTest {
  std::shared_ptr<RecordingDiscovery> recording = std::make_shared<RecordingDiscovery>();
  std::vector<std::string> changes;

  // discovery is replaced after prepare() and before any start, so every listener the test starts
  // publishes into the recording discovery.
  void SetUp() override {
    prepare();
    discovery = recording;
  }
  // The options from extra come before the default --port 0, so an extra --port is the one that
  // counts.
  void start(std::vector<std::string> extra) {
    // The first of an option counts: `extra` may name its own port.
    std::vector<std::string> arguments = {"orvessa-student"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.insert(arguments.end(), {"--port", "0", "--student-name", "Relay-1"});
    startListener(std::move(arguments));
    // onChange is attached only after the listener is running, so changes holds only the fields
    // changed after start.
    listener->onChange = [this](std::string_view field) { changes.emplace_back(field); };
  }
  // A link from a teacher that the relay engine has taken as its upstream.
  std::shared_ptr<FakePeerLink> upstreamTeacher() {
    // In relay mode, accepting the link and receiving a teacher hello on it makes it the relay
    // engine's upstream.
    auto link = std::make_shared<FakePeerLink>();
    listener->acceptPeerLink(link);
    receive(*link, CommandMessage::hello(PeerNodeRole::teacher, "teacher-1", "Teacher"));
    return link;
  }
  bool changedField(const std::string& field) const {
    return std::find(changes.begin(), changes.end(), field) != changes.end();
  }
  bool loggedStartingWith(const std::string& prefix) const {
    const auto& lines = listener->log().lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  }
};

// roleOf waits because the relay role is published asynchronously, on the advertisers' own queue.
TEST_F(RelayModeTest, StartedAsARelayTheEngineDialsTheFixedPeersAndItsStateIsShown) {
  start({"--relay", "--downstream", "127.0.0.1:4601,127.0.0.1:4602", "--upstream",
         "127.0.0.1:4600"});
  EXPECT_TRUE(listener->isRelayMode());
  EXPECT_EQ(recording->roleOf("Relay-1", "relay"), "relay");
  EXPECT_TRUE(loggedStartingWith("RelayEngine 已啟動（中繼模式"));
  // Students first, then the upstream, and none of them a student-mode teacher link.
  ASSERT_EQ(network->dialled,
            (std::vector<std::string>{"127.0.0.1:4601", "127.0.0.1:4602", "127.0.0.1:4600"}));
  // outgoing[2] is the upstream, dialled last; its hello payload names the relay role, not
  // student.
  EXPECT_EQ(network->outgoing[2]->sentOfType(CommandType::hello)[0].payload(), "relay");
  // The engine counts the dialled upstream as linked; until it has introduced itself it has no
  // name of its own.
  EXPECT_TRUE(listener->relayStatus().hasUpstreamConnection);
  EXPECT_EQ(listener->connectionCount(), 1);
  EXPECT_EQ(listener->relayStatus().upstreamTeacherName, "教師端");
  EXPECT_EQ(listener->relayStatus().downstreamCount, 0);

  // Only the upstream and the first downstream answer, so the downstream count afterwards is one.
  receive(*network->outgoing[2], CommandMessage::hello(PeerNodeRole::teacher, "t-1", "Teacher"));
  receive(*network->outgoing[0], CommandMessage::helloAck(PeerNodeRole::student, "s-1", "Lab-01"));
  EXPECT_EQ(listener->relayStatus().upstreamTeacherName, "Teacher");
  EXPECT_EQ(listener->relayStatus().downstreamCount, 1);
  EXPECT_EQ(listener->relayStatus().downstreamNames, std::vector<std::string>{"Student"});
  EXPECT_TRUE(changedField("upstreamTeacherName") && changedField("relayDownstreamCount") &&
              changedField("relayDownstreamNames"));

  // The counters come with the engine's telemetry, every 2 s.
  network->outgoing[2]->callbacks.onFrame(keyframe());
  scheduler.runUntilIdle();
  // The frame itself goes down at once (outgoing[0] holds it below), but the forwarded counter
  // reaches the listener only with the engine's next telemetry, so it reads 0 before the 2 s
  // advance and 1 after.
  EXPECT_EQ(listener->relayStatus().forwardedVideoCount, 0u);
  scheduler.advance(2s);  // the engine's telemetry interval
  EXPECT_EQ(listener->relayStatus().forwardedVideoCount, 1u);
  EXPECT_EQ(listener->relayStatus().cachedIDRCount, 1);
  EXPECT_EQ(network->outgoing[0]->frames.size(), 1u);
  // The same telemetry goes upstream once per interval, so exactly one message has been sent after
  // one interval.
  EXPECT_EQ(network->outgoing[2]->sentOfType(CommandType::relayTelemetry).size(), 1u);
}

TEST_F(RelayModeTest, SwitchingModesHandsTheServiceToTheEngineAndBack) {
  start({});
  auto studentModeTeacher = connectTeacher();
  receive(*studentModeTeacher, teacher(CommandType::streamStart));
  ASSERT_TRUE(listener->isBroadcasting());
  listener->clearLog();

  // The switch does its work on the scheduler's queues, so runUntilIdle must run before anything
  // is checked.
  listener->setRelayMode(true, std::nullopt);
  scheduler.runUntilIdle();
  // The teacher link closes quietly: no disconnection line and no loss procedure.
  EXPECT_TRUE(studentModeTeacher->closed);
  EXPECT_FALSE(studentModeTeacher->callbacks.onConnectionLost);
  EXPECT_FALSE(logged("教師連線已中斷"));
  EXPECT_FALSE(listener->isBroadcasting()) << "a relay without dual display shows nothing";
  EXPECT_EQ(listener->connectionCount(), 0);
  EXPECT_TRUE(listener->isRelayMode());
  EXPECT_TRUE(changedField("isRelayMode"));
  EXPECT_TRUE(logged("已切換為中繼節點模式（port=" + std::to_string(listener->listeningPort()) +
                     "）"));
  EXPECT_TRUE(logged("RelayEngine 已啟動（中繼模式，監聽埠=" +
                     std::to_string(listener->listeningPort()) + "）"));
  EXPECT_EQ(recording->roleOf("Relay-1", "relay"), "relay");

  // Comparing the number of log lines before and after the repeated switch shows that switching to
  // relay mode a second time does nothing.
  const auto lines = listener->log().lines().size();
  listener->setRelayMode(true, std::nullopt);
  scheduler.runUntilIdle();
  EXPECT_EQ(listener->log().lines().size(), lines) << "a second switch changes nothing";

  auto upstream = upstreamTeacher();
  // A teacher accepted in relay mode is greeted as a relay greets: the hello carries relay, and
  // one helloAck goes back.
  EXPECT_EQ(upstream->sentOfType(CommandType::hello)[0].payload(), "relay");
  EXPECT_EQ(upstream->sentOfType(CommandType::helloAck).size(), 1u);
  EXPECT_TRUE(listener->relayStatus().hasUpstreamConnection);
  EXPECT_EQ(listener->connectionCount(), 1);

  // Switching back closes the engine's upstream link and clears the relay status fields the
  // listener showed.
  listener->setRelayMode(false, std::nullopt);
  scheduler.runUntilIdle();
  EXPECT_TRUE(upstream->closed);
  EXPECT_FALSE(listener->isRelayMode());
  EXPECT_FALSE(listener->relayStatus().hasUpstreamConnection);
  EXPECT_EQ(listener->relayStatus().upstreamTeacherName, std::nullopt);
  EXPECT_EQ(listener->connectionCount(), 0);
  EXPECT_TRUE(logged("已切回一般學生端模式"));
  EXPECT_TRUE(logged("RelayEngine 已停止中繼模式"));
  // roleOf waits for student, because the relay role stays recorded until the new announcement
  // arrives.
  EXPECT_EQ(recording->roleOf("Relay-1", "student"), "student");
  auto studentAgain = connectTeacher();
  EXPECT_EQ(studentAgain->sentOfType(CommandType::hello)[0].payload(), "student");
  EXPECT_EQ(listener->connectionCount(), 1);
}

TEST_F(RelayModeTest, OnlyADualDisplayRelayObeysLockBrightnessAndTheStreamItself) {
  // Both passes share one fixture. Before the second start, the first listener's kiosk is exited
  // and the recorded brightness is cleared, so each pass sees only its own effects.
  for (const bool dualDisplay : {true, false}) {
    SCOPED_TRACE(dualDisplay ? "dual display" : "relay only");
    if (listener) kiosk->exitKiosk();
    systemActions.brightnessLevels.clear();
    start(dualDisplay ? std::vector<std::string>{"--relay", "--relay-dual-display"}
                      : std::vector<std::string>{"--relay"});
    EXPECT_EQ(listener->isRelayDualDisplay(), dualDisplay);
    auto upstream = upstreamTeacher();
    // Frames are counted as a difference from this baseline, taken before any order arrives.
    const auto ingestedBefore = pipeline->statistics().framesIngested;
    receive(*upstream, teacher(CommandType::lock));
    receive(*upstream, teacher(CommandType::setBrightness, "0.5"));
    receive(*upstream, teacher(CommandType::streamStart, "multicast"));
    // Orders for the students only: the relay passes them down and carries none out itself.
    receive(*upstream, teacher(CommandType::shutdown));
    receive(*upstream, teacher(CommandType::launchApp, "org.example.Editor"));
    receive(*upstream, teacher(CommandType::deleteAllFiles));
    upstream->callbacks.onFrame(keyframe());
    scheduler.runUntilIdle();
    EXPECT_TRUE(systemActions.powerActions.empty());
    EXPECT_TRUE(systemActions.launched.empty());
    EXPECT_EQ(systemActions.wipes, 0);

    EXPECT_EQ(listener->isLocked(), dualDisplay);
    // The teacher hears what the lock achieved on the relay itself: a relay that only relays
    // is not counted as locked.
    std::vector<std::string> lockResults;
    // Lock outcomes travel inside helloAck answers; only the answers that carry a lockResult are
    // collected.
    for (const auto& answer : upstream->sentOfType(CommandType::helloAck)) {
      if (auto result = answer.lockResult()) lockResults.push_back(*result);
    }
    EXPECT_EQ(lockResults, std::vector<std::string>{
                               dualDisplay ? "locked"
                                           : std::string(RelayModeControl::relayOnlyLockOutcome)});
    EXPECT_EQ(systemActions.brightnessLevels,
              dualDisplay ? std::vector<float>{0.5f} : std::vector<float>{});
    EXPECT_EQ(listener->isBroadcasting(), dualDisplay);
    // A dual-display relay decodes the forwarded keyframe itself, so exactly one frame reaches the
    // local pipeline; a relay without dual display ingests none.
    EXPECT_EQ(pipeline->statistics().framesIngested - ingestedBefore, dualDisplay ? 1u : 0u);
    EXPECT_EQ(pipeline->isReceivingMulticast(), false) << "a relay's own picture is unicast";
    EXPECT_FALSE(loggedStartingWith("收到鎖定指令")) << "the teacher's lines are a student's";
  }
}

TEST_F(RelayModeTest, TurningDualDisplayOffStopsTheLocalStreamBeforeLeavingRelayMode) {
  start({"--relay", "--relay-dual-display"});
  auto upstream = upstreamTeacher();
  receive(*upstream, teacher(CommandType::streamStart));
  ASSERT_TRUE(listener->isBroadcasting());
  // changes is emptied so that the positions checked below come only from this switch.
  changes.clear();

  listener->setRelayMode(false, false);
  scheduler.runUntilIdle();
  EXPECT_FALSE(listener->isBroadcasting());
  EXPECT_FALSE(listener->isRelayDualDisplay());
  // position gives the index of the first notice for a field, or changes.size() if the notice
  // never came. A missing isBroadcasting notice would therefore fail the EXPECT_LT.
  const auto position = [&](const std::string& field) {
    return std::find(changes.begin(), changes.end(), field) - changes.begin();
  };
  EXPECT_LT(position("isBroadcasting"), position("isRelayMode"));
  EXPECT_FALSE(listener->isRelayMode());
}

TEST_F(RelayModeTest, TheSecondaryListenerServesOnlyADistinctRelayPort) {
  // One free port is chosen up front and reused by all three cases; each start replaces the
  // listener.
  const std::uint16_t port = freeLoopbackPort();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    bool secondary;
  };
  // The secondary listener must not open when its port equals the main port or is 0; only a
  // distinct nonzero port opens it.
  const std::vector<Case> cases = {
      {"same as the main port", {"--relay", "--port", std::to_string(port), "--relay-port",
                                 std::to_string(port)}, false},
      {"port 0", {"--relay", "--relay-port", "0"}, false},
      {"another port", {"--relay", "--relay-port", std::to_string(port)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.arguments);
    EXPECT_EQ(loggedStartingWith("中繼次要監聽埠已啟動"), c.secondary);
    if (!c.secondary) continue;
    EXPECT_TRUE(logged("中繼次要監聽埠已啟動（port=" + std::to_string(port) + "）"));
    // The secondary listener publishes a service of its own under the node name with a -Downlink
    // suffix, also in the relay role.
    EXPECT_EQ(recording->roleOf("Relay-1-Downlink", "relay"), "relay");

    // A student connecting there is the engine's: it is greeted as a relay greets.
    const int client = connectLoopback(port);
    ASSERT_GE(client, 0);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (network->accepted.empty() && std::chrono::steady_clock::now() < deadline) {
      scheduler.runUntilIdle();
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(network->accepted.size(), 1u);
    // The accepted link is greeted with the relay payload, which shows it was handed to the engine
    // rather than to student mode.
    EXPECT_EQ(network->accepted[0]->sentOfType(CommandType::hello)[0].payload(), "relay");
    ::close(client);
  }
}

}  // namespace

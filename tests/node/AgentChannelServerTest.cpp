// The service's door for session agents, on a real socket in a temporary folder: an agent of an
// admitted session gets a link, a second agent of the same session and a process outside every
// session are told why they are refused, and a session is free again once its agent has gone.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/CommandMessage.h"
#include "net/PeerConnection.h"
#include "net/UnixStreamTransport.h"
#include "node/AgentChannelServer.h"
#include "node/ScriptedSessions.h"
#include "platform/linux/UnixPeerCredentials.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"
#include "support/TempDir.h"
#include "system/AgentAdmission.h"

namespace {

using namespace orvessa;
using namespace std::chrono_literals;

using test::ScriptedSessions;

// Things that happened, for the test thread to wait on.
struct Events {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> seen;

  void add(std::string event) {
    {
      std::lock_guard guard(lock);
      seen.push_back(std::move(event));
    }
    changed.notify_all();
  }
  // Waits up to five seconds for an exact match anywhere in the history, so an event added before
  // the wait began still counts.
  bool waitFor(const std::string& event) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 5s, [&] {
      for (const auto& e : seen) {
        if (e == event) return true;
      }
      return false;
    });
  }
};

class AgentChannelServerTest : public ::testing::Test {
 protected:
  // Maps this test process's pid to an active login session c1 under its effective uid, so any
  // agent the test connects from this process belongs to c1.
  AgentChannelServerTest() {
    sessions.sessions[::getpid()] = LoginSession{.id = "c1", .uid = ::geteuid(), .active = true,
                                                 .type = "wayland", .sessionClass = "user",
                                                 .seat = "seat0"};
    std::string error;
    // The server binds its socket at path and admits each peer by its Unix peer credentials
    // through admission.
    server = AgentChannelServer::open({pool, admission, unixPeerCredentials, pool.makeQueue("test.main")},
                                      path, error);
    EXPECT_NE(server, nullptr) << error;
    // For each admitted agent, the server hands over the service's end of the link and the session
    // ID, and takes back the callbacks for that end.
    server->start([this](std::shared_ptr<PeerConnection> link, const std::string& sessionID) {
      serviceLinks.push_back(link);
      events.add("agent " + sessionID);
      PeerLink::Callbacks callbacks;
      callbacks.onCommand = [this](const CommandMessage& message) {
        events.add("command " + message.payload().value_or(""));
      };
      callbacks.onConnectionLost = [this] { events.add("agent gone"); };
      return callbacks;
    });
  }
  // Agent ends close first, then service ends, and the server stops last. The pause lets tasks
  // already queued on the pool finish before the fixture's members are destroyed.
  ~AgentChannelServerTest() override {
    for (auto& link : agents) link->close();
    for (auto& link : serviceLinks) link->close();
    server->stop();
    std::this_thread::sleep_for(50ms);
  }

  // An agent that connects; its failure text lands in `events` as "failed <text>".
  std::shared_ptr<PeerConnection> connectAgent(const std::string& name) {
    auto io = pool.makeStrandQueue("test.agent.io");
    auto link = PeerConnection::make(PeerConnection::Mode::client,
                                     UnixStreamTransport::makeClient(io, path), io,
                                     pool.makeQueue("test.agent.main"), pool);
    PeerLink::Callbacks callbacks;
    // State changes become named events: "<name> ready" when the link is ready, and "<name> failed
    // <error>" when it fails.
    callbacks.onStateChange = [this, name](const TransportState& state) {
      if (state.isReady()) events.add(name + " ready");
      if (state.kind == TransportState::Kind::failed) events.add(name + " failed " + state.error);
    };
    link->setCallbacks(callbacks);
    link->start();
    agents.push_back(link);
    return link;
  }

  WorkerPool& pool = WorkerPool::shared();
  test::TempDir folder;
  std::string path = (folder / "agent.sock").string();
  ScriptedSessions sessions;
  std::vector<std::string> lines;
  std::mutex linesLock;
  // Declared after sessions, which it reads. It records one line per admission decision, guarded
  // by linesLock.
  AgentAdmission admission{sessions, [this](const std::string& line) {
                             std::lock_guard guard(linesLock);
                             lines.push_back(line);
                           }};
  Events events;
  std::shared_ptr<AgentChannelServer> server;
  std::deque<std::shared_ptr<PeerConnection>> agents;
  std::deque<std::shared_ptr<PeerConnection>> serviceLinks;
};

TEST_F(AgentChannelServerTest, OneAgentPerSessionTheNextRefusedWithWhyUntilTheFirstHasGone) {
  auto first = connectAgent("first");
  ASSERT_TRUE(events.waitFor("first ready"));
  ASSERT_TRUE(events.waitFor("agent c1"));
  first->send(CommandMessage(CommandType::ping, "agent", "Agent", "hello service"));
  EXPECT_TRUE(events.waitFor("command hello service"));

  // c1 already has an agent, so the second agent is refused and is sent the reason.
  connectAgent("second");
  EXPECT_TRUE(events.waitFor("second failed 服務拒絕連線：工作階段 c1 已有代理程式連線"));

  first->close();
  // Waiting until the service's end has seen the first agent go makes sure c1 is free again before
  // the third agent connects.
  ASSERT_TRUE(events.waitFor("agent gone"));
  connectAgent("third");
  EXPECT_TRUE(events.waitFor("third ready"));

  {
    // With the sessions cleared under their lock, this process belongs to no session, so the next
    // agent is refused as a stranger.
    std::lock_guard guard(sessions.lock);
    sessions.sessions.clear();
  }
  connectAgent("stranger");
  EXPECT_TRUE(events.waitFor("stranger failed 服務拒絕連線：連線的程式不屬於任何登入工作階段"));
  std::lock_guard guard(linesLock);
  // One line for each decision: two admitted, two refused.
  EXPECT_EQ(lines.size(), 4u);
}

}  // namespace

namespace {

TEST(AgentChannelServerPathTest, ASocketLeftByACrashIsReplacedAndAnyOtherFileIsLeftAlone) {
  orvessa::test::TempDir folder;
  orvessa::WorkerPool& pool = orvessa::WorkerPool::shared();
  orvessa::test::ScriptedSessions sessions;
  // An empty log callback is enough here; this test only checks what open returns and what it
  // leaves on disk.
  orvessa::AgentAdmission admission{sessions, {}};
  // Builds a fresh Services, with a new main queue, for each call to open.
  const auto services = [&] {
    return orvessa::AgentChannelServer::Services{pool, admission, orvessa::unixPeerCredentials,
                                                 pool.makeQueue("test.main")};
  };

  const std::string regular = (folder / "not-a-socket").string();
  { std::ofstream(regular) << "keep me"; }
  std::string error;
  // A regular file at the path makes open fail with a reason, and the file and its contents stay
  // in place.
  EXPECT_EQ(orvessa::AgentChannelServer::open(services(), regular, error), nullptr);
  EXPECT_NE(error.find("已存在且不是通訊端"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_regular_file(regular));

  // A server killed without cleaning up leaves its socket file behind.
  const std::string leftover = (folder / "agent.sock").string();
  {
    std::string first;
    auto crashed = orvessa::AgentChannelServer::open(services(), leftover, first);
    ASSERT_NE(crashed, nullptr) << first;
  }
  // The destructor removed it; put a dead socket file back the way a kill would leave it.
  const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, leftover.c_str(), sizeof address.sun_path - 1);
  // Binding creates the socket file; closing without unlinking leaves a socket file that nothing
  // listens on.
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(dead);
  error.clear();
  // open must recognise the leftover as a socket and replace it, instead of refusing as it did for
  // the regular file.
  auto server = orvessa::AgentChannelServer::open(services(), leftover, error);
  EXPECT_NE(server, nullptr) << error;
}

}  // namespace

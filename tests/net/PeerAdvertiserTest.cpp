/*
 * Runs PeerAdvertiser over real loopback sockets with a fake service discovery. The tests cover
 * falling back to a system-chosen port when the preferred one is taken, a second start that reuses
 * the same port, and a connection accepted by a replaced listener being closed instead of handed
 * over. They also check that a role change republishes the TXT record while a live link keeps
 * working, and that stop withdraws the service. ConnectionInbox gathers the connections the
 * advertiser hands over, and RawClient and refusesConnections probe the port from outside with
 * plain Boost.Asio sockets.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <condition_variable>
#include <future>
#include <thread>

#include "FakeServiceDiscovery.h"
#include "LinkTestKit.h"
#include "control/CommandMessage.h"
#include "net/PeerAdvertiser.h"
#include "net/PeerTransport.h"
#include "net/TcpListener.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"
#include "support/DiagLogCapture.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The exact log line the advertiser writes when it gives up the preferred port; tests count it to
// tell a fallback from a plain bind.
constexpr auto fallbackLine = "Advertiser 預設埠佔用，自動切換動態埠重試";

// Collects the connections an advertiser hands over, from its queue.
class ConnectionInbox {
 public:
  PeerAdvertiser::OnConnection handler() {
    // Captures the shared state by value, so the handler stays valid even if the advertiser calls
    // it after the inbox is gone.
    return [state = state_](AcceptedConnection connection) {
      std::lock_guard guard(state->lock);
      state->connections.push_back(std::move(connection));
      state->arrived.notify_all();
    };
  }

  std::optional<AcceptedConnection> next(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock guard(state_->lock);
    // Waits for the oldest connection not yet taken and removes it; nullopt when none arrives in
    // time.
    if (!state_->arrived.wait_for(guard, timeout, [&] { return !state_->connections.empty(); })) {
      return std::nullopt;
    }
    auto connection = std::move(state_->connections.front());
    state_->connections.erase(state_->connections.begin());
    return connection;
  }

  // Counts only connections still waiting, so it drops after next() takes one.
  std::size_t count() const {
    std::lock_guard guard(state_->lock);
    return state_->connections.size();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<AcceptedConnection> connections;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct RawClient {
  asio::io_context context;
  tcp::socket socket{context};

  explicit RawClient(std::uint16_t port) {
    // This overload of connect throws on failure, so a port that refuses aborts the test at
    // construction.
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  // True when the far end closes (or resets) the connection within the time given.
  bool seesClose(std::chrono::milliseconds timeout = 5s) {
    // The read blocks on its own thread until 16 bytes arrive or an error occurs; end of stream
    // and a reset both count as a close, while a peer that sends 16 bytes and stays open yields
    // false.
    auto result = std::async(std::launch::async, [this] {
      std::array<char, 16> buffer{};
      boost::system::error_code error;
      asio::read(socket, asio::buffer(buffer), error);
      return static_cast<bool>(error);
    });
    // On timeout the socket is closed so the blocked read ends, because the std::async future
    // waits for its thread when destroyed.
    if (result.wait_for(timeout) != std::future_status::ready) {
      socket.close();
      return false;
    }
    return result.get();
  }
};

bool refusesConnections(std::uint16_t port) {
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code error;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
  // Only a refusal counts; a timeout or any other error gives false.
  return error == asio::error::connection_refused;
}

std::shared_ptr<TcpListener> occupyPort(std::uint16_t port = 0) {
  std::string error;
  auto listener = TcpListener::open(WorkerPool::shared().makeStrandQueue("test.occupier"), port, error);
  if (!listener) throw std::runtime_error("cannot listen: " + error);
  return listener;
}

// rfind from position 0 only matches at the start, so this counts lines that begin with `prefix`.
std::size_t countStartingWith(const DiagLogCapture& log, const std::string& prefix) {
  std::size_t count = 0;
  for (const auto& line : log.messages()) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

}  // namespace

TEST(PeerAdvertiserTest, PreferredPortAlreadyTakenFallsBackOnceToASystemChosenPort) {
  DiagLogCapture log;
  // The occupier holds a system-chosen port so the advertiser's bind on it must fail.
  auto occupier = occupyPort();
  const std::uint16_t taken = occupier->port();
  auto discovery = std::make_shared<FakeServiceDiscovery>();
  auto advertiser = PeerAdvertiser::make(advertiserQueue(), "Room 3", taken, PeerNodeRole::student, "dev-1", discovery);
  ConnectionInbox inbox;

  ASSERT_EQ(advertiser->start(inbox.handler()), std::nullopt);

  const auto port = advertiser->actualPort();
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, taken);
  // Exactly one bind failure naming the taken port and one fallback line: the advertiser tries the
  // preferred port once, then moves on.
  EXPECT_EQ(countStartingWith(log, "Advertiser 監聽失敗 (port=" + std::to_string(taken) + "): "), 1u);
  EXPECT_EQ(log.count(fallbackLine), 1u);
  // The fallback listener is the one announced, and it serves.
  ASSERT_TRUE(discovery->publishers.at(0)->current().has_value());
  EXPECT_EQ(discovery->publishers[0]->current()->port, *port);
  RawClient client(*port);
  EXPECT_TRUE(inbox.next().has_value());
  occupier->stop();
}

TEST(PeerAdvertiserTest, ASecondStartTakesOverTheSamePreferredPortWithoutFallback) {
  DiagLogCapture log;
  ConnectionInbox first;
  ConnectionInbox second;
  // A port found free may be taken by another program before the advertiser binds it; the
  // rule under test starts once the first listener holds the preferred port.
  std::shared_ptr<PeerAdvertiser> advertiser;
  std::uint16_t preferred = 0;
  // A probe finds a free port and releases it, then the advertiser tries to bind it; up to five
  // tries in case another program takes the port in between, which would show up as a different
  // actual port.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto probe = occupyPort();
    preferred = probe->port();
    probe->stop();
    advertiser = PeerAdvertiser::make(advertiserQueue(), "Room 3", preferred);
    ASSERT_EQ(advertiser->start(first.handler()), std::nullopt);
    if (advertiser->actualPort() == preferred) break;
  }
  ASSERT_EQ(advertiser->actualPort(), preferred);
  const auto fallbacksBefore = log.count(fallbackLine);

  // The same advertiser is started again with a new handler while the first listener still holds
  // the port.
  ASSERT_EQ(advertiser->start(second.handler()), std::nullopt);

  // The first listener let go of the port before the second bound it.
  EXPECT_EQ(advertiser->actualPort(), preferred);
  EXPECT_EQ(log.count(fallbackLine), fallbacksBefore);
  RawClient client(preferred);
  EXPECT_TRUE(second.next().has_value());
  // The connection reaches only the second handler.
  EXPECT_EQ(first.count(), 0u);
}

TEST(PeerAdvertiserTest, AConnectionThatReachedAReplacedListenerIsClosedNotHandedOver) {
  // A dedicated strand is kept so the test can block the advertiser's queue.
  auto queue = WorkerPool::shared().makeStrandQueue("test.advertiser");
  auto advertiser = PeerAdvertiser::make(queue, "Room 3", 0, PeerNodeRole::student, "", nullptr);
  ConnectionInbox first;
  ConnectionInbox second;
  ASSERT_EQ(advertiser->start(first.handler()), std::nullopt);
  const auto firstPort = advertiser->actualPort();
  ASSERT_TRUE(firstPort.has_value());

  // Hold the advertiser's queue so the connection is accepted but not yet handed over when the
  // second start comes in.
  std::promise<void> release;
  // This job blocks the strand until `release` is set, so the hand-over of the next accepted
  // connection waits behind it.
  queue->post([held = release.get_future().share()] { held.wait(); });
  RawClient client(*firstPort);
  // The pause gives the first listener time to accept the client while the strand is held; the
  // test relies on this timing.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(advertiser->start(second.handler()), std::nullopt);
  // Once released, the queued hand-over runs after the listener was replaced, so the client must
  // see a close and neither inbox may receive it.
  release.set_value();

  EXPECT_TRUE(client.seesClose());
  EXPECT_EQ(first.count(), 0u);
  EXPECT_EQ(second.count(), 0u);
}

TEST(PeerAdvertiserTest, UpdateRoleRepublishesTheTXTRecordAndKeepsAnOpenLinkOpen) {
  auto discovery = std::make_shared<FakeServiceDiscovery>();
  auto advertiser = PeerAdvertiser::make(advertiserQueue(), "Room 3", 0, PeerNodeRole::student, "dev-1", discovery);
  ConnectionInbox inbox;
  ASSERT_EQ(advertiser->start(inbox.handler()), std::nullopt);
  const auto port = advertiser->actualPort();
  ASSERT_TRUE(port.has_value());
  const auto& publisher = *discovery->publishers.at(0);
  // Expected announcement: service name, service type and domain with trailing dots, the bound
  // port, and TXT keys role and id.
  const PublishedService started{"Room 3", "_classroom-ctrl._tcp.", "local.", *port,
                                 {{"role", "student"}, {"id", "dev-1"}}};
  EXPECT_EQ(publisher.current(), started);

  auto commandQueue = WorkerPool::shared().makeQueue("test.main");
  // The teacher dials with the WebSocket parameters, and the student side is built with the
  // parameters carried by the accepted connection.
  auto teacher = PeerConnection::connectTo(WorkerPool::shared(), loopback(*port), commandQueue,
                                           PeerTransport::webSocketParameters());
  LinkEvents teacherEvents;
  teacherEvents.attach(*teacher);
  teacher->start();
  auto accepted = inbox.next();
  ASSERT_TRUE(accepted.has_value());
  auto student = PeerConnection::accepted(WorkerPool::shared(), std::move(accepted->socket), commandQueue,
                                          accepted->parameters);
  LinkEvents studentEvents;
  studentEvents.attach(*student);
  student->start();
  // Both ends must be ready before the role changes, so the test checks a live link across the
  // republish.
  ASSERT_TRUE(studentEvents.waitFor([&](auto&) { return student->isReady(); }));
  ASSERT_TRUE(teacherEvents.waitFor([&](auto&) { return teacher->isReady(); }));

  advertiser->updateRole(PeerNodeRole::relay, "dev-1");
  auto relay = started;
  relay.txt = {{"role", "relay"}, {"id", "dev-1"}};
  EXPECT_EQ(publisher.current(), relay);
  // An empty identifier leaves "id" out.
  advertiser->updateRole(PeerNodeRole::relay, "");
  relay.txt = {{"role", "relay"}};
  EXPECT_EQ(publisher.current(), relay);

  // A ping after both role changes shows the link still carries commands.
  teacher->send(CommandMessage(CommandType::ping, "teacher-1", "Teacher", "42"));
  EXPECT_TRUE(studentEvents.waitForKind("command"));
  EXPECT_FALSE(student->isClosedState());
  EXPECT_EQ(studentEvents.count("lost"), 0u);
  EXPECT_EQ(advertiser->actualPort(), port);
  // Only republished: never withdrawn on the way.
  for (const auto& entry : publisher.history()) EXPECT_TRUE(entry.has_value());
  teacher->close();
  student->close();
}

TEST(PeerAdvertiserTest, StopClosesTheListenerAndWithdrawsTheService) {
  auto discovery = std::make_shared<FakeServiceDiscovery>();
  auto advertiser = PeerAdvertiser::make(advertiserQueue(), "Room 3", 0, PeerNodeRole::student, "", discovery);
  ConnectionInbox inbox;
  ASSERT_EQ(advertiser->start(inbox.handler()), std::nullopt);
  const auto port = advertiser->actualPort();
  ASSERT_TRUE(port.has_value());

  advertiser->stop();

  EXPECT_EQ(advertiser->actualPort(), std::nullopt);
  EXPECT_EQ(discovery->publishers.at(0)->current(), std::nullopt);
  // A refused connect shows the listener really closed its port.
  EXPECT_TRUE(refusesConnections(*port));
  // A role change while stopped announces nothing.
  advertiser->updateRole(PeerNodeRole::relay, "dev-1");
  EXPECT_EQ(discovery->publishers[0]->current(), std::nullopt);
}

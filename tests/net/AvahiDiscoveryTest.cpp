// Advertising and browsing against a real avahi-daemon. These run only inside the private world
// tests/scripts/dnssd_avahi.sh makes (network namespace with loopback only, private system bus);
// anywhere else they skip, so no mDNS packet ever reaches a real network.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "AvahiDaemon.h"
#include "support/ChildProcess.h"
#include "LinkTestKit.h"
#include "net/PeerAdvertiser.h"
#include "net/PeerBrowser.h"
#include "platform/linux/AvahiDiscovery.h"
#include "support/DiagLogCapture.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

// Start of the line the code under test logs when advertising is off. The tests count log lines
// that begin with it, using rfind(prefix, 0) == 0, to check that it is written only once.
constexpr auto unavailableLinePrefix = "DNS-SD 公布已關閉（";

// One resolved line of `avahi-browse -p`.
struct BrowsedService {
  // The instance name after unescape, for example "Teacher Desk".
  std::string name;
  std::uint16_t port = 0;
  std::string txt;  // as avahi-browse prints it: "\"id=dev-1\" \"role=student\""
};

// avahi-browse writes bytes outside letters and digits as "\DDD" (decimal).
std::string unescape(const std::string& text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs three characters after the backslash, and only the first is checked to be a digit. For
    // "Teacher\032Desk", stoi("032") gives 32, which is a space. i then skips the three digits,
    // and the loop's ++i moves past them.
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      result.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 3))));
      i += 3;
    } else {
      result.push_back(text[i]);
    }
  }
  return result;
}

// -r resolves each service, -p prints parseable lines and -t exits after one dump. Each call is
// therefore a snapshot, which is why browseUntil polls. Field 3 is the escaped instance name and
// field 8 the port.
std::vector<BrowsedService> avahiBrowse() {
  const auto result = runTool({"avahi-browse", "-rpt", "_classroom-ctrl._tcp"});
  std::vector<BrowsedService> services;
  std::istringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    std::string field;
    // The TXT field is last and may hold ';' itself: split only the first nine.
    for (int i = 0; i < 9 && std::getline(parts, field, ';'); ++i) fields.push_back(field);
    std::string txt;
    std::getline(parts, txt);
    // Only resolved entries, which start with "=", carry a port and TXT; every other line is
    // dropped.
    if (fields.size() < 9 || fields[0] != "=") continue;
    services.push_back({unescape(fields[3]), static_cast<std::uint16_t>(std::stoi(fields[8])), txt});
  }
  return services;
}

// Browses again and again until `predicate` holds over what avahi-browse shows.
bool browseUntil(const std::function<bool(const std::vector<BrowsedService>&)>& predicate,
                 std::chrono::seconds timeout = 15s) {
  // Each round runs avahi-browse once and then sleeps 200 ms, until the predicate holds or the
  // deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate(avahiBrowse())) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

std::function<bool(const std::vector<BrowsedService>&)> shows(const std::string& name,
                                                              std::uint16_t port,
                                                              const std::string& txt) {
  return [=](const std::vector<BrowsedService>& services) {
    // Loopback has both IPv4 and IPv6 on, so one service can show up as several resolved lines.
    // All lines for the name must match. If the IPv4 line already shows role=relay but the IPv6
    // line still shows role=student, the result is false and browsing goes on. A listing without
    // the name is also false.
    bool seen = false;
    for (const auto& service : services) {
      if (service.name != name) continue;
      // Every protocol must show the same record before it counts.
      if (service.port != port || service.txt != txt) return false;
      seen = true;
    }
    return seen;
  };
}

// Holds when no resolved line carries the name; an empty listing therefore also counts.
std::function<bool(const std::vector<BrowsedService>&)> showsNo(const std::string& name) {
  return [=](const std::vector<BrowsedService>& services) {
    for (const auto& service : services) {
      if (service.name == name) return false;
    }
    return true;
  };
}

// Records what a peer browser reports, from its queue.
class BrowserEvents {
 public:
  void attach(PeerBrowser& browser) {
    // Found and lost events add only a string. Discovered events also keep the peer, so
    // waitForPeer can inspect its role, TXT and address.
    browser.setOnPeerFound([this](const ServiceEndpoint& endpoint, const std::string&) {
      record("found " + endpoint.name, std::nullopt);
    });
    browser.setOnPeerDiscovered([this](const PeerBrowser::DiscoveredPeer& peer) {
      record("discovered " + peer.name, peer);
    });
    browser.setOnPeerLost(
        [this](const ServiceEndpoint& endpoint) { record("lost " + endpoint.name, std::nullopt); });
  }

  // The newest peer reported for `name` that satisfies `predicate`.
  std::optional<PeerBrowser::DiscoveredPeer> waitForPeer(
      const std::string& name, const std::function<bool(const PeerBrowser::DiscoveredPeer&)>& predicate,
      std::chrono::seconds timeout = 15s) {
    // The predicate runs under lock_ each time the thread wakes. It scans every stored peer and
    // keeps the last match, so the newest report wins. If a student record and then a relay record
    // are both accepted, the relay one is returned. On timeout the result is nullopt.
    std::unique_lock guard(lock_);
    std::optional<PeerBrowser::DiscoveredPeer> found;
    changed_.wait_for(guard, timeout, [&] {
      for (const auto& peer : peers_) {
        if (peer.name == name && predicate(peer)) found = peer;
      }
      return found.has_value();
    });
    return found;
  }

  bool waitForEvent(const std::string& event, std::chrono::seconds timeout = 15s) {
    std::unique_lock guard(lock_);
    // Compares whole strings such as "lost Teacher Desk". Events recorded before the call also
    // count.
    return changed_.wait_for(guard, timeout, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

  std::vector<std::string> events() const {
    // Returns a copy taken under the lock, so the caller can read it while callbacks keep
    // arriving.
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  void record(std::string event, std::optional<PeerBrowser::DiscoveredPeer> peer) {
    std::lock_guard guard(lock_);
    // Both vectors change under the same lock before notify_all, so a waiter never sees an event
    // without its peer.
    events_.push_back(std::move(event));
    if (peer) peers_.push_back(std::move(*peer));
    changed_.notify_all();
  }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<PeerBrowser::DiscoveredPeer> peers_;
};

struct AvahiDiscoveryTest : ::testing::Test {
  // Kept empty until SetUp, so outside the private world no daemon object, and no temporary
  // configuration, is created.
  std::optional<AvahiDaemon> daemon;

  void SetUp() override {
    if (!AvahiDaemon::worldIsPrivate()) {
      GTEST_SKIP() << "runs inside tests/scripts/dnssd_avahi.sh (private namespace and bus)";
    }
    // Construction only writes the configuration. Each test decides when to call start, and the
    // late-daemon test calls it deliberately late.
    daemon.emplace();
  }
};

// Accepts connections and drops them; these tests check only what is advertised.
PeerAdvertiser::OnConnection ignoreConnections() {
  return [](AcceptedConnection) {};
}

}  // namespace

TEST_F(AvahiDiscoveryTest, AvahiBrowseSeesTheServiceWithItsTXTRecordAndItsRoleChanges) {
  daemon->start();
  // Port 0 lets the listener pick a free port; actualPort() then gives the port that is
  // advertised.
  auto advertiser = PeerAdvertiser::make(advertiserQueue(), "Orvessa-Student-1", 0, PeerNodeRole::student, "dev-1",
                                         AvahiDiscovery::make());
  ASSERT_EQ(advertiser->start(ignoreConnections()), std::nullopt);
  const std::uint16_t port = advertiser->actualPort().value();

  EXPECT_TRUE(browseUntil(shows("Orvessa-Student-1", port, R"("id=dev-1" "role=student")")));

  advertiser->updateRole(PeerNodeRole::relay, "dev-1");
  EXPECT_TRUE(browseUntil(shows("Orvessa-Student-1", port, R"("id=dev-1" "role=relay")")));

  // An empty node ID removes the id key from the TXT record entirely, rather than leaving "id=".
  advertiser->updateRole(PeerNodeRole::relay, "");
  EXPECT_TRUE(browseUntil(shows("Orvessa-Student-1", port, R"("role=relay")")));

  advertiser->stop();
  EXPECT_TRUE(browseUntil(showsNo("Orvessa-Student-1")));
}

TEST_F(AvahiDiscoveryTest, OurBrowserSeesAServicePublishedByAvahiPublishAndItsDeparture) {
  daemon->start();
  // "role=Teacher" is capitalised on purpose. The browser must still read the role as teacher,
  // while the raw TXT keeps the text exactly as published.
  ChildProcess publisher({"avahi-publish", "-s", "Teacher Desk", "_classroom-ctrl._tcp", "5000",
                          "role=Teacher", "id=t-9"});
  auto browser = PeerBrowser::make(WorkerPool::shared().makeQueue("orvessa.bonjour.browser"), AvahiDiscovery::make());
  BrowserEvents events;
  events.attach(*browser);
  browser->start();

  const auto peer = events.waitForPeer("Teacher Desk", [](auto&) { return true; });
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->role, PeerNodeRole::teacher);
  EXPECT_EQ(peer->nodeID, "t-9");
  EXPECT_EQ(peer->txt, (TXTRecord{{"role", "Teacher"}, {"id", "t-9"}}));
  EXPECT_EQ(peer->port, 5000);
  // On loopback the resolver may return the address of either protocol.
  EXPECT_TRUE(peer->host == "127.0.0.1" || peer->host == "::1") << peer->host;
  EXPECT_EQ(peer->endpoint, (ServiceEndpoint{"Teacher Desk", "_classroom-ctrl._tcp", "local"}));
  const auto seen = events.events();
  ASSERT_GE(seen.size(), 2u);
  // Finding comes before resolving, so the plain found event must precede the discovered one.
  EXPECT_EQ(seen[0], "found Teacher Desk");
  EXPECT_EQ(seen[1], "discovered Teacher Desk");

  // Ending avahi-publish withdraws the service, which the browser must report as lost.
  publisher.stop();
  EXPECT_TRUE(events.waitForEvent("lost Teacher Desk"));
}

TEST_F(AvahiDiscoveryTest, OurBrowserSeesTheRoleChangeOfAnAdvertiser) {
  daemon->start();
  // A single discovery object serves both the advertiser and the browser.
  auto discovery = AvahiDiscovery::make();
  auto advertiser =
      PeerAdvertiser::make(advertiserQueue(), "Orvessa-Student-2", 0, PeerNodeRole::student, "dev-2", discovery);
  ASSERT_EQ(advertiser->start(ignoreConnections()), std::nullopt);
  auto browser = PeerBrowser::make(WorkerPool::shared().makeQueue("orvessa.bonjour.browser"), discovery);
  BrowserEvents events;
  events.attach(*browser);
  browser->start();

  auto peer = events.waitForPeer("Orvessa-Student-2", [](auto&) { return true; });
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->role, PeerNodeRole::student);
  EXPECT_EQ(peer->port, advertiser->actualPort());

  advertiser->updateRole(PeerNodeRole::relay, "dev-2");
  // The earlier student report stays in the list; the predicate waits for a later report whose
  // role is relay.
  peer = events.waitForPeer("Orvessa-Student-2",
                            [](auto& p) { return p.role == PeerNodeRole::relay; });
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->nodeID, "dev-2");
}

TEST_F(AvahiDiscoveryTest, ANameAlreadyTakenIsReplacedByAvahisAlternativeAndLogged) {
  // The capture starts before anything else, so the log line about the renamed service is caught.
  DiagLogCapture log;
  daemon->start();
  ChildProcess other({"avahi-publish", "-s", "Busy-Name", "_classroom-ctrl._tcp", "5001",
                      "role=teacher"});
  // Waits until the rival service is visible, so our advertiser is sure to collide with it.
  ASSERT_TRUE(browseUntil(shows("Busy-Name", 5001, R"("role=teacher")")));

  auto advertiser = PeerAdvertiser::make(advertiserQueue(), "Busy-Name", 0, PeerNodeRole::student, "dev-3",
                                         AvahiDiscovery::make());
  ASSERT_EQ(advertiser->start(ignoreConnections()), std::nullopt);
  const std::uint16_t port = advertiser->actualPort().value();

  // Avahi's alternative adds " #2" to the name, and both services stay visible side by side.
  EXPECT_TRUE(browseUntil(shows("Busy-Name #2", port, R"("id=dev-3" "role=student")")));
  EXPECT_TRUE(browseUntil(shows("Busy-Name", 5001, R"("role=teacher")")));
  EXPECT_TRUE(log.contains("DNS-SD 服務名稱「Busy-Name」已被使用，改用「Busy-Name #2」"));
}

TEST_F(AvahiDiscoveryTest, WithoutTheDaemonTheListenerServesAndIsAnnouncedWhenTheDaemonComes) {
  DiagLogCapture log;
  // No daemon is running yet; the advertiser must still start and serve connections.
  auto discovery = AvahiDiscovery::make();
  auto accepted = std::make_shared<std::atomic<int>>(0);
  auto advertiser =
      PeerAdvertiser::make(advertiserQueue(), "Orvessa-Student-4", 0, PeerNodeRole::student, "dev-4", discovery);
  ASSERT_EQ(advertiser->start([accepted](AcceptedConnection) { ++*accepted; }), std::nullopt);
  const std::uint16_t port = advertiser->actualPort().value();

  // Serving without the daemon.
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket client(context);
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // The accept handler runs on another thread, so the test waits up to 100 × 20 ms, about two
  // seconds, for it.
  for (int i = 0; i < 100 && *accepted == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*accepted, 1);
  auto unavailableLines = [&] {
    std::size_t count = 0;
    for (const auto& line : log.messages()) count += line.rfind(unavailableLinePrefix, 0) == 0;
    return count;
  };
  // Exactly one "advertising off" line is expected while the daemon is absent.
  EXPECT_EQ(unavailableLines(), 1u);

  daemon->start();
  EXPECT_TRUE(browseUntil(shows("Orvessa-Student-4", port, R"("id=dev-4" "role=student")")));
  EXPECT_TRUE(log.contains("DNS-SD 已恢復：avahi-daemon 已連線，重新公布服務"));

  // A restarted daemon forgets every service: ours comes back by itself.
  daemon->stop();
  daemon->start();
  EXPECT_TRUE(browseUntil(shows("Orvessa-Student-4", port, R"("id=dev-4" "role=student")")));
}

// The system bus itself is missing at first (its socket appears only later): the listener
// serves, one line says advertising is off, and the service is announced once bus and daemon
// are up. Runs in a second pass of the script, which names the bus configuration to start.
TEST(AvahiLateBusTest, WithoutTheSystemBusTheListenerServesAndIsAnnouncedOnceBusAndDaemonRun) {
  const char* busConfig = std::getenv("ORVESSA_DNSSD_LATE_BUS_CONFIG");
  // The configuration variable is set only in the script's second pass; without it the test skips.
  if (!AvahiDaemon::worldIsPrivate() || !busConfig) {
    GTEST_SKIP() << "runs inside tests/scripts/dnssd_avahi.sh (private namespace, late bus)";
  }
  DiagLogCapture log;
  auto advertiser = PeerAdvertiser::make(advertiserQueue(), "Orvessa-Student-5", 0, PeerNodeRole::student, "dev-5",
                                         AvahiDiscovery::make(200ms));
  ASSERT_EQ(advertiser->start(ignoreConnections()), std::nullopt);
  const std::uint16_t port = advertiser->actualPort().value();
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket client(context);
  boost::system::error_code error;
  client.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
  EXPECT_FALSE(error) << error.message();

  // Several retries go by without a line each.
  std::this_thread::sleep_for(700ms);
  auto unavailableLines = [&] {
    std::size_t count = 0;
    for (const auto& line : log.messages()) count += line.rfind(unavailableLinePrefix, 0) == 0;
    return count;
  };
  EXPECT_EQ(unavailableLines(), 1u);

  // The bus appears only now; waitForSystemBus then polls until it answers.
  ChildProcess bus({"dbus-daemon", std::string("--config-file=") + busConfig, "--nofork",
                    "--nopidfile"});
  ASSERT_TRUE(AvahiDaemon::waitForSystemBus());
  // A local daemon, since this test does not use the fixture's daemon.
  AvahiDaemon daemon;
  daemon.start();
  EXPECT_TRUE(browseUntil(shows("Orvessa-Student-5", port, R"("id=dev-5" "role=student")")));
  // Bringing the bus and daemon up must not add a second "advertising off" line.
  EXPECT_EQ(unavailableLines(), 1u);
  daemon.stop();
}

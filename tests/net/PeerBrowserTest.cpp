/*
 * Tests PeerBrowser against a scripted discovery browser on a manual scheduler. The fixture turns
 * the found, discovered and lost callbacks into text lines, and deliver() pushes browse changes
 * into the scripted browser, runs the queue until idle and returns only the lines produced. The
 * tests cover reading role and id from TXT data, the service type browsed, how added, removed and
 * changed results become events, ignoring a browse that was replaced or stopped, and logging a
 * failure without retrying.
 */
#include <gtest/gtest.h>

#include "FakeServiceDiscovery.h"
#include "net/PeerBrowser.h"
#include "runtime/ManualScheduler.h"
#include "support/DiagLogCapture.h"

using namespace orvessa;
using namespace orvessa::test;
using Kind = ServiceBrowseChange::Kind;

namespace {

ServiceBrowseResult result(const std::string& name, std::optional<TXTRecord> txt,
                           std::uint16_t port = 4477) {
  return ServiceBrowseResult{ServiceEndpoint{name, "_classroom-ctrl._tcp", "local"},
                             std::move(txt), "192.168.1.20", port};
}

ServiceBrowseChange added(ServiceBrowseResult result) {
  // An addition has no previous result and no metadata flag.
  return {Kind::added, std::nullopt, std::move(result), false};
}

// A change carries both results; `metadata` marks a metadata-only change.
ServiceBrowseChange changed(ServiceBrowseResult from, ServiceBrowseResult to, bool metadata = false) {
  return {Kind::changed, std::move(from), std::move(to), metadata};
}

// A browser on a manual queue whose callbacks write one line per event.
struct PeerBrowserTest : ::testing::Test {
  ManualScheduler scheduler;
  std::shared_ptr<FakeServiceDiscovery> discovery = std::make_shared<FakeServiceDiscovery>();
  std::shared_ptr<PeerBrowser> browser =
      PeerBrowser::make(scheduler.makeQueue("test.browser"), discovery);
  std::vector<std::string> events;
  std::vector<PeerBrowser::DiscoveredPeer> peers;

  // Callbacks are installed before start() so every event of the first browse reaches them.
  void SetUp() override {
    browser->setOnPeerFound([this](const ServiceEndpoint& endpoint, const std::string& name) {
      events.push_back("found " + endpoint.name + " as " + name);
    });
    browser->setOnPeerDiscovered([this](const PeerBrowser::DiscoveredPeer& peer) {
      events.push_back("discovered " + peer.name + " " + std::string(roleText(peer.role)));
      peers.push_back(peer);
    });
    browser->setOnPeerLost(
        [this](const ServiceEndpoint& endpoint) { events.push_back("lost " + endpoint.name); });
    browser->start();
  }

  // Each start() opens a new browse in the fake discovery, so index 0 is the first browse and 1
  // the one after a restart.
  ScriptedBrowser& platform(std::size_t index = 0) { return *discovery->browsers.at(index); }

  // Events are cleared first so the returned lines come only from this delivery, and the manual
  // queue is run until idle so the browser has handled it.
  std::vector<std::string> deliver(std::vector<ServiceBrowseChange> changes, std::size_t index = 0) {
    events.clear();
    platform(index).deliver(std::move(changes));
    scheduler.runUntilIdle();
    return events;
  }
};

using Lines = std::vector<std::string>;

}  // namespace

TEST(PeerBrowserTXT, RoleIsReadInAnyCaseAndUnknownRolesAndMissingDataMeanStudent) {
  struct Case {
    std::optional<TXTRecord> txt;
    PeerNodeRole role;
    std::optional<std::string> nodeID;
  };
  // Missing or empty TXT means student with no id; role is matched in any case; an unknown role
  // falls back to student but keeps its id; an empty id counts as none.
  const std::vector<Case> cases = {
      {std::nullopt, PeerNodeRole::student, std::nullopt},
      {TXTRecord{}, PeerNodeRole::student, std::nullopt},
      {TXTRecord{{"role", "Relay"}}, PeerNodeRole::relay, std::nullopt},
      {TXTRecord{{"role", "TEACHER"}, {"id", "t-1"}}, PeerNodeRole::teacher, "t-1"},
      {TXTRecord{{"role", "janitor"}, {"id", "x"}}, PeerNodeRole::student, "x"},
      {TXTRecord{{"role", "relay"}, {"id", ""}}, PeerNodeRole::relay, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto data = PeerBrowser::extractTXTRecord(result("A", c.txt));
    EXPECT_EQ(data.role, c.role);
    EXPECT_EQ(data.nodeID, c.nodeID);
    // The TXT record is kept as given, with a missing record stored as an empty one.
    EXPECT_EQ(data.txt, c.txt.value_or(TXTRecord{}));
  }
}

TEST_F(PeerBrowserTest, BrowsesTheClassroomServiceType) {
  EXPECT_EQ(platform().type, "_classroom-ctrl._tcp.");
}

TEST_F(PeerBrowserTest, AnAddedServiceIsFoundThenDiscoveredAndARemovedOneIsLost) {
  const auto relay = result("Room 3", TXTRecord{{"role", "relay"}, {"id", "dev-3"}}, 5000);
  EXPECT_EQ(deliver({added(relay)}),
            (Lines{"found Room 3 as Room 3", "discovered Room 3 relay"}));
  const PeerBrowser::DiscoveredPeer expected{relay.endpoint, "Room 3", PeerNodeRole::relay,
                                             "dev-3", *relay.txt, "192.168.1.20", 5000};
  EXPECT_EQ(peers.back(), expected);

  // A removal carries only the old result.
  EXPECT_EQ(deliver({{Kind::removed, relay, std::nullopt, false}}), (Lines{"lost Room 3"}));
}

TEST_F(PeerBrowserTest, AChangeIsReportedOnlyWhenTheNodeDataOrMetadataChanged) {
  const auto student = result("Room 3", TXTRecord{{"role", "student"}});
  const auto relay = result("Room 3", TXTRecord{{"role", "relay"}});
  const auto extra = result("Room 3", TXTRecord{{"role", "student"}, {"note", "x"}});
  struct Case {
    std::string name;
    ServiceBrowseChange change;
    Lines expected;
  };
  // Identical data with no metadata flag reports nothing; any TXT key change, not just role,
  // reports discovered again; a different endpoint name reports lost for the old name, then found
  // and discovered for the new one.
  const std::vector<Case> cases = {
      {"same data", changed(student, student), {}},
      {"role changed", changed(student, relay), {"discovered Room 3 relay"}},
      {"other TXT key changed", changed(student, extra), {"discovered Room 3 student"}},
      {"metadata flagged", changed(student, student, true), {"discovered Room 3 student"}},
      {"another endpoint",
       changed(student, result("Room 4", TXTRecord{{"role", "relay"}})),
       {"lost Room 3", "found Room 4 as Room 4", "discovered Room 4 relay"}},
      {"identical", {Kind::identical, student, student, false}, {}},
  };
  // Each case runs on a fresh event list, and the case name is streamed into any failure message.
  for (const auto& c : cases) EXPECT_EQ(deliver({c.change}), c.expected) << c.name;
}

TEST_F(PeerBrowserTest, EventsOfAReplacedOrStoppedBrowseAreIgnored) {
  // Restarting cancels browse 0 and opens browse 1, and events that still arrive on browse 0
  // produce nothing.
  browser->start();
  EXPECT_TRUE(platform(0).cancelled);
  EXPECT_EQ(deliver({added(result("Old", TXTRecord{}))}, 0), Lines{});
  EXPECT_EQ(deliver({added(result("New", TXTRecord{}))}, 1),
            (Lines{"found New as New", "discovered New student"}));

  // Stopping cancels browse 1, so a late result on it is dropped too.
  browser->stop();
  EXPECT_TRUE(platform(1).cancelled);
  EXPECT_EQ(deliver({added(result("Late", TXTRecord{}))}, 1), Lines{});
}

TEST_F(PeerBrowserTest, ABrowseFailureIsLoggedAndNotRetried) {
  DiagLogCapture log;
  platform().fail("Daemon not running");
  scheduler.runUntilIdle();
  EXPECT_TRUE(log.contains("Browser 發現失敗: Daemon not running"));
  // Still one browse after the failure, so none was opened to retry.
  EXPECT_EQ(discovery->browsers.size(), 1u);
}

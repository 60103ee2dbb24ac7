/*
 * Tests the handshake throttle and its source key against a hand-driven clock, with no sockets.
 * Each test calls make() first, then offers connections through offer(), which reports whether the
 * throttle served, held or dropped them. Served connections report their handshake through
 * settle() on the attempt they were given. The throttle's delays, held queues, shared budget,
 * table of sources and log lines are all read back from it or from the fixture. Because time only
 * moves when the test calls advance(), every delay can be checked to the millisecond.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/AuthFailureThrottle.h"
#include "net/PeerSource.h"
#include "runtime/ManualScheduler.h"

using namespace std::chrono_literals;
using namespace orvessa;

namespace {

using Outcome = AuthAttempt::Outcome;

// inet_pton writes the address in network byte order, and that value goes to PeerSource::ipv4
// unchanged.
PeerSource v4(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return PeerSource::ipv4(address.s_addr);
}

// Fills all 16 address bytes in network order; the tests below compare sources built this way with
// those from v4.
PeerSource v6(const char* text) {
  std::array<std::uint8_t, 16> bytes{};
  inet_pton(AF_INET6, text, bytes.data());
  return PeerSource::ipv6(bytes);
}

// Every test gets a fresh scheduler, throttle and list of log lines.
struct AuthFailureThrottleTest : ::testing::Test {
  // What one offered connection became: served with its attempt, still held, or closed.
  struct Connection {
    // Set only once the throttle serves the connection; it stays null while the connection is held
    // or after it is dropped.
    std::shared_ptr<AuthAttempt> attempt;
    bool served = false;
  };

  // Must run before offer(). The throttle gets its own queue and the scheduler's clock, so its
  // timers fire only inside scheduler.advance(). Each log line it emits is appended to lines.
  void make(AuthFailureThrottle::Limits limits = {}) {
    throttle = AuthFailureThrottle::make(scheduler.makeQueue("orvessa.auth.throttle"),
                                         scheduler.clock(), limits,
                                         [this](const std::string& line) { lines.push_back(line); });
  }

  // Offers a connection; `closed` turns true when the throttle drops it unserved.
  std::shared_ptr<Connection> offer(const PeerSource& source,
                                    std::shared_ptr<bool> closed = std::make_shared<bool>(false)) {
    // Outlives the closure, so a test can still read served after the throttle has dropped or run
    // the closure.
    auto connection = std::make_shared<Connection>();
    // Destroyed with the closure: a dropped closure is a closed connection.
    auto guard = std::shared_ptr<void>(nullptr, [closed, connection](void*) {
      if (!connection->served) *closed = true;
    });
    // served is set inside the closure. If the throttle runs the closure during this call, the
    // returned connection already reads as served.
    throttle->offer(source, [connection, guard](std::shared_ptr<AuthAttempt> attempt) {
      connection->served = true;
      connection->attempt = std::move(attempt);
    });
    return connection;
  }

  // A connection that is served at once and fails its handshake.
  void failOnce(const PeerSource& source) {
    // The source must be free to go at once: a held connection makes the assertion fail and the
    // test stop.
    auto connection = offer(source);
    ASSERT_TRUE(connection->served);
    connection->attempt->settle(Outcome::failed, "⚠️ TLS-PSK 握手失敗");
  }

  ManualScheduler scheduler;
  std::shared_ptr<AuthFailureThrottle> throttle;
  std::vector<std::string> lines;
};

// Addresses in one /64 compare equal and print as the prefix. An IPv4-mapped IPv6 address equals,
// and prints as, the plain IPv4 address.
TEST(PeerSourceTest, AnIPv6Slash64IsOneSourceAndAMappedIPv4AddressIsIPv4) {
  EXPECT_EQ(v6("2001:db8:1:2::1"), v6("2001:db8:1:2:ffff:1234:5678:9abc"));
  EXPECT_NE(v6("2001:db8:1:2::1"), v6("2001:db8:1:3::1"));
  EXPECT_EQ(v6("::ffff:192.0.2.7"), v4("192.0.2.7"));
  EXPECT_NE(v4("192.0.2.7"), v4("192.0.2.8"));
  EXPECT_EQ(v6("2001:db8:1:2::1").text(), "2001:db8:1:2::/64");
  EXPECT_EQ(v6("::ffff:192.0.2.7").text(), "192.0.2.7");
}

// Each pass first waits out the current delay, so the connection is served at once and its failure
// is counted.
TEST_F(AuthFailureThrottleTest, EachFailureDoublesTheSourcesDelayUpToTheCap) {
  make();
  const auto guesser = v4("192.0.2.7");
  // 250 ms doubled per failure: the 8th failure reaches 250·2⁷ = 32 s, and the 9th stays at 32 s.
  const std::chrono::milliseconds expected[] = {250ms, 500ms, 1s, 2s, 4s, 8s, 16s, 32s, 32s};
  for (const auto delay : expected) {
    // Waits out the previous delay, then fails again.
    scheduler.advance(throttle->delayFor(guesser));
    failOnce(guesser);
    EXPECT_EQ(throttle->delayFor(guesser), delay);
  }
  EXPECT_EQ(throttle->delayFor(v4("192.0.2.8")), 0s) << "another address pays nothing";
}

// After one failure the delay is 250 ms. The second connection is held, not refused, and is served
// on exactly the 250th ms.
TEST_F(AuthFailureThrottleTest, ANextConnectionIsHeldUnopenedUntilTheDelayHasPassed) {
  make();
  const auto guesser = v4("192.0.2.7");
  failOnce(guesser);
  auto next = offer(guesser);
  EXPECT_FALSE(next->served);
  EXPECT_EQ(throttle->heldConnections(), 1u);
  scheduler.advance(249ms);
  EXPECT_FALSE(next->served);
  scheduler.advance(1ms);
  EXPECT_TRUE(next->served);
  EXPECT_EQ(throttle->heldConnections(), 0u);
}

// Both connections arrive once the 250 ms have passed, yet only one is served: a source with
// failures gets a single handshake at a time.
TEST_F(AuthFailureThrottleTest, ASourceWithFailuresHasOneHandshakeAtATime) {
  make();
  const auto guesser = v4("192.0.2.7");
  failOnce(guesser);
  scheduler.advance(250ms);
  auto first = offer(guesser);
  auto second = offer(guesser);
  ASSERT_TRUE(first->served);
  EXPECT_FALSE(second->served) << "parallel guesses would beat the delay";
  // This is the second failure, so the held connection now needs the 500 ms delay.
  first->attempt->settle(Outcome::failed);
  // The 500 ms run from the settle, not from the offer: 499 ms is still too early.
  scheduler.advance(499ms);
  EXPECT_FALSE(second->served);
  scheduler.advance(1ms);
  EXPECT_TRUE(second->served);
}

// With no failures on record, two handshakes may be open at once. The third is served as soon as
// one settles, with no delay.
TEST_F(AuthFailureThrottleTest, ANewSourceHasTwoHandshakesAtOnceAndTheNextWhenOneSettles) {
  make();
  const auto teacher = v4("192.0.2.1");
  std::vector<std::shared_ptr<Connection>> links;
  for (int i = 0; i < 3; ++i) links.push_back(offer(teacher));
  EXPECT_TRUE(links[0]->served);
  EXPECT_TRUE(links[1]->served);
  EXPECT_FALSE(links[2]->served) << "not yet on its way: nothing to give way";
  links[0]->attempt->settle(Outcome::succeeded);
  EXPECT_TRUE(links[2]->served);
}

// The first part has a clean source: a third connection is served by cutting off the older of its
// two open handshakes.
TEST_F(AuthFailureThrottleTest, IdleHandshakesFromANewSourceGiveWayToItsNextConnection) {
  make();
  const auto sharedAddress = v4("192.0.2.1");
  std::vector<std::shared_ptr<Connection>> idle;
  int cut = 0;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(offer(sharedAddress));
    ASSERT_TRUE(idle.back()->served);
    // This cut-off settles the attempt, which frees its slot for the new connection.
    idle.back()->attempt->setCutOff([&cut, attempt = idle.back()->attempt.get()] {
      ++cut;
      attempt->settle(Outcome::noAuthentication);
    });
  }
  auto teacher = offer(sharedAddress);
  EXPECT_TRUE(teacher->served);
  EXPECT_EQ(cut, 1) << "the oldest idle handshake gives way";
  teacher->attempt->settle(Outcome::succeeded);

  // With failures on record the new connection waits instead: a guesser cannot run ahead.
  const auto guesser = v4("192.0.2.7");
  failOnce(guesser);
  scheduler.advance(250ms);
  auto guess = offer(guesser);
  ASSERT_TRUE(guess->served);
  // This cut-off does not settle the attempt, and the test expects it is never called. A source
  // with failures is held instead of cutting off its own handshake.
  guess->attempt->setCutOff([&cut] { ++cut; });
  EXPECT_FALSE(offer(guesser)->served);
  EXPECT_EQ(cut, 1);
}

// Test comment says four held per source. So the first guesser keeps 4 and loses 2, and the second
// reaches the total of 6 after 2 more and loses 4: 6 closed in all.
TEST_F(AuthFailureThrottleTest, HeldConnectionsAreBoundedPerSourceAndInAllAndExtrasAreClosed) {
  AuthFailureThrottle::Limits limits;
  limits.maxHeldTotal = 6;
  make(limits);
  const PeerSource guessers[] = {v4("192.0.2.7"), v4("192.0.2.8")};
  std::size_t closed = 0;
  for (const auto& guesser : guessers) {
    failOnce(guesser);
    for (int i = 0; i < 6; ++i) {
      auto wasClosed = std::make_shared<bool>(false);
      auto connection = offer(guesser, wasClosed);
      EXPECT_FALSE(connection->served);
      // Read right after offer(): a connection that counts here was dropped during the offer call
      // itself, not later.
      closed += *wasClosed ? 1 : 0;
    }
  }
  // Four held for the first source, two more for the second until the total is reached.
  EXPECT_EQ(throttle->heldConnections(), 6u);
  EXPECT_EQ(closed, 6u);
}

// A 1 ms delay that has long passed leaves only the shared budget to stop the 16 failed sources.
// The teacher has no failures and gets through past them.
TEST_F(AuthFailureThrottleTest, ATeacherWithNoFailuresIsServedAtOnceWhileGuessersWaitForTheBudget) {
  AuthFailureThrottle::Limits limits;
  limits.firstDelay = limits.maxDelay = 1ms;  // only the budget holds them
  make(limits);
  std::vector<PeerSource> guessers;
  for (int i = 0; i < 16; ++i) guessers.push_back(v4(("192.0.2." + std::to_string(10 + i)).c_str()));
  for (const auto& guesser : guessers) failOnce(guesser);
  scheduler.advance(2ms);
  std::vector<std::shared_ptr<Connection>> waiting;
  for (const auto& guesser : guessers) waiting.push_back(offer(guesser));
  for (const auto& connection : waiting) EXPECT_FALSE(connection->served);

  auto teacher = offer(v4("192.0.2.1"));
  EXPECT_TRUE(teacher->served);
}

// 1000 steps of 10 ms make 10 s. Each served connection fails at once and its source offers a new
// one.
TEST_F(AuthFailureThrottleTest, TheGlobalBudgetBoundsGuessesPerSecondAcrossAllSources) {
  AuthFailureThrottle::Limits limits;
  limits.firstDelay = limits.maxDelay = 1ms;
  make(limits);
  // 64 addresses, each guessing again the moment its last guess has failed, for ten seconds.
  std::vector<std::pair<PeerSource, std::shared_ptr<Connection>>> guessers;
  for (int i = 0; i < 64; ++i) {
    const auto source = v4(("198.51.100." + std::to_string(i)).c_str());
    guessers.emplace_back(source, offer(source));
  }
  std::size_t guesses = 0;
  for (int step = 0; step < 1000; ++step) {
    for (auto& [source, connection] : guessers) {
      if (!connection->served) continue;
      ++guesses;
      connection->attempt->settle(Outcome::failed);
      // Overwriting the entry releases the old Connection. The new one may be held until the
      // budget allows it.
      connection = offer(source);
    }
    scheduler.advance(10ms);
  }
  // Every address's first guess, then the budget: 10 a second after the burst is paid back.
  const auto afterTheFirst = guesses - 64;
  // 80 to 100 guesses in 10 s beyond the first 64 means 8 to 10 a second once the opening burst
  // has been paid for.
  EXPECT_GE(afterTheFirst, 80u);
  EXPECT_LE(afterTheFirst, 100u) << afterTheFirst << " guesses in 10 s beyond the first 64";
}

// Three failures give 250 ms, 500 ms and then 1 s. A single success puts the source back to no
// delay.
TEST_F(AuthFailureThrottleTest, SuccessClearsTheRecordAndQuietTimeWearsItDown) {
  make();
  const auto teacher = v4("192.0.2.1");
  for (int i = 0; i < 3; ++i) {
    scheduler.advance(throttle->delayFor(teacher));
    failOnce(teacher);
  }
  EXPECT_EQ(throttle->delayFor(teacher), 1s);
  scheduler.advance(1s);
  auto fixed = offer(teacher);
  ASSERT_TRUE(fixed->served);
  fixed->attempt->settle(Outcome::succeeded);
  EXPECT_EQ(throttle->delayFor(teacher), 0s);

  const auto guesser = v4("192.0.2.7");
  for (int i = 0; i < 3; ++i) {
    scheduler.advance(throttle->delayFor(guesser));
    failOnce(guesser);
  }
  // A minute of quiet takes one failure off: the next leaves three, not four.
  scheduler.advance(60s);
  failOnce(guesser);
  EXPECT_EQ(throttle->delayFor(guesser), 1s);
  // Three more quiet minutes and it is as new.
  scheduler.advance(180s);
  failOnce(guesser);
  EXPECT_EQ(throttle->delayFor(guesser), 250ms);
}

TEST_F(AuthFailureThrottleTest, TheTableOfSourcesStaysBoundedUnderAFloodOfAddresses) {
  AuthFailureThrottle::Limits limits;
  limits.maxSources = 8;
  make(limits);
  for (int i = 0; i < 100; ++i) {
    failOnce(v4(("203.0.113." + std::to_string(i)).c_str()));
    scheduler.advance(1ms);
  }
  EXPECT_EQ(throttle->rememberedSources(), 8u);
  // The most recent are the ones remembered.
  EXPECT_GT(throttle->delayFor(v4("203.0.113.99")), 0s);
  EXPECT_EQ(throttle->delayFor(v4("203.0.113.0")), 0s);
}

// Settling with noAuthentication adds no failure. The three refused commands do, giving 1 s, and
// the third refusal returns true to close the link.
TEST_F(AuthFailureThrottleTest, ALinkIsClosedAtItsThirdRefusedCommandAndEachCountsAsAFailure) {
  make();
  const auto stranger = v4("192.0.2.7");
  auto link = offer(stranger);
  ASSERT_TRUE(link->served);
  link->attempt->settle(Outcome::noAuthentication);
  EXPECT_FALSE(link->attempt->commandRefused("⚠️ refused"));
  EXPECT_FALSE(link->attempt->commandRefused("⚠️ refused"));
  EXPECT_TRUE(link->attempt->commandRefused("⚠️ refused"));
  EXPECT_EQ(throttle->delayFor(stranger), 1s);
}

// 100 refusals, 500 ms apart, last 50 s. Only the first is logged at once, with the source
// appended in full-width brackets.
TEST_F(AuthFailureThrottleTest, TheLogGetsOneLinePerSourcePerMinuteWithTheAddressAndTheCount) {
  make();
  auto link = offer(v4("192.0.2.7"));
  link->attempt->settle(Outcome::noAuthentication);
  for (int i = 0; i < 100; ++i) {
    link->attempt->commandRefused("⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=x");
    scheduler.advance(500ms);
  }
  // 50 s: the first line only, with where it came from.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "⚠️ 拒絕未通過教室 PIN 驗證的非法控制指令: lock from=x（來源 192.0.2.7）");
  // At 65 s the minute has ended. A summary line for the source follows, counting the 99 refusals
  // that were not logged.
  scheduler.advance(15s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("192.0.2.7"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("驗證失敗 99 次"), std::string::npos) << lines[1];
  // Quiet: nothing more.
  scheduler.advance(300s);
  EXPECT_EQ(lines.size(), 2u);
}

// 40 sources fail in the same instant, but only 32 lines are written at once. After the minute,
// one more line counts the 8 sources left out.
TEST_F(AuthFailureThrottleTest, ManySourcesShareABoundedNumberOfLinesAMinute) {
  make();
  for (int i = 0; i < 40; ++i) failOnce(v4(("198.51.100." + std::to_string(i)).c_str()));
  EXPECT_EQ(lines.size(), 32u);
  scheduler.advance(65s);
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_NE(lines.back().find("另有 8 個來源"), std::string::npos) << lines.back();
}

}  // namespace

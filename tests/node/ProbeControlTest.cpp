/*
 * Tests ProbeControl on a manual scheduler with a fake multicast receiver and a fake teacher link.
 * start joins the probe port and arms a five-second report timer. Probe packets that arrive before
 * a tick are counted into that window, and each tick passes the window's text to sendReport along
 * with the link given to start. The fixture collects log lines and reports in vectors so tests can
 * check them directly. The tests cover a repeated start, a start without a link, a stop without a
 * start, and the report's number formatting.
 */
#include <gtest/gtest.h>

#include "FakeMulticastReceiver.h"
#include "FakePeerLink.h"
#include "multicast/MulticastProbeStats.h"
#include "multicast/MulticastTransport.h"
#include "node/ProbeControl.h"
#include "runtime/ManualScheduler.h"
#include "support/CommaDecimalLocale.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

// The fixture routes ProbeControl's log and sendReport callbacks into plain vectors. Each report
// keeps the raw link pointer, so a test can compare it with teacher.get().
struct ProbeControlTest : ::testing::Test {
  ManualScheduler scheduler;
  std::shared_ptr<FakeMulticastReceiver> receiver = std::make_shared<FakeMulticastReceiver>();
  std::shared_ptr<FakePeerLink> teacher = std::make_shared<FakePeerLink>();
  std::vector<std::string> log;
  std::vector<std::pair<PeerLink*, std::string>> reports;
  ProbeControl probe{{
      .mainQueue = scheduler.makeQueue("main"),
      .receiver = receiver,
      .stats = std::make_shared<MulticastProbeStats>(scheduler.clock()),
      .log = [this](std::string line) { log.push_back(std::move(line)); },
      .sendReport = [this](const std::shared_ptr<PeerLink>& link,
                           std::string report) { reports.emplace_back(link.get(), report); },
  }};
};

TEST_F(ProbeControlTest, ReportsTheWindowToTheTeacherEveryFiveSeconds) {
  probe.start(teacher);
  ASSERT_EQ(receiver->joinedPort, MulticastTransport::probePort);
  EXPECT_EQ(log, std::vector<std::string>{"組播探測統計已啟動（239.255.42.99:7000）"});
  for (std::uint32_t seq = 0; seq < 3; ++seq) {
    receiver->arrive(MulticastProbeStats::makeProbePacket(seq, 1));
  }
  // 4999 ms is one millisecond short of the interval, so no report may exist yet; the next
  // millisecond reaches exactly five seconds.
  scheduler.advance(4999ms);
  EXPECT_TRUE(reports.empty());
  scheduler.advance(1ms);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, teacher.get());
  // The report begins with the packet count of its window: three probes give a text starting with
  // 3 and a comma.
  EXPECT_EQ(reports[0].second.substr(0, 2), "3,");
  scheduler.advance(5s);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].second.substr(0, 2), "0,");  // each report is its own window
}

TEST_F(ProbeControlTest, ASecondStartLeavesOneTimer) {
  probe.start(teacher);
  scheduler.advance(2500ms);
  // The second start comes 2.5 s into the first timer's period. If both timers survived, the first
  // would fire at 5 s and the second at 7.5 s, so the count after this 5 s advance would be two
  // instead of one.
  probe.start(teacher);
  scheduler.advance(5s);
  EXPECT_EQ(reports.size(), 1u);
  scheduler.advance(5s);
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(ProbeControlTest, AStartWithoutATeacherLinkCountsButSendsNothing) {
  probe.start(nullptr);
  receiver->arrive(MulticastProbeStats::makeProbePacket(0, 1));
  scheduler.advance(15s);
  EXPECT_TRUE(reports.empty());
}

TEST_F(ProbeControlTest, StopEndsTheReportsAndLeavesTheGroup) {
  probe.stop();  // without a start: harmless
  EXPECT_EQ(log, std::vector<std::string>{"組播探測統計已停止"});
  probe.start(teacher);
  probe.stop();
  EXPECT_FALSE(receiver->joinedPort);
  scheduler.advance(20s);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(ProbeControlReport, TextHasTwoDecimalsForThroughputAndOneForLoss) {
  // 0.7149 is cut to two decimals as 0.71, and 1.25 at one decimal gives 1.2, not 1.3. Zero inputs
  // still print every decimal place.
  EXPECT_EQ(ProbeControl::reportText(300, 0.7149, 1.25), "300,0.71,1.2");
  EXPECT_EQ(ProbeControl::reportText(0, 0, 0), "0,0.00,0.0");
}

TEST(ProbeControlReport, TheTeacherReadsPointsEvenFromAStudentWithACommaLocale) {
  // The expected text is the same as in the test above, so reportText must not take its decimal
  // separator from the locale the process is running under.
  CommaDecimalLocale german;
  ASSERT_TRUE(german.isActive()) << german.whyNot();
  EXPECT_EQ(ProbeControl::reportText(300, 0.7149, 1.25), "300,0.71,1.2");
}

}  // namespace

// What the diagnostic log says when a link over a real socket ends: a technician reads "連線失敗"
// as a link that broke, so a link that either end closed on purpose must leave none. The exact
// sequences (a write cut short by the peer's goodbye, say) are driven by hand in
// PeerConnectionSchedulingTest.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "LinkTestKit.h"
#include "control/CommandMessage.h"
#include "support/DiagLogCapture.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

bool reachesFinalState(LinkEvents& events) {
  return events.waitFor([](const std::vector<LinkEvents::Event>& all) {
    return std::any_of(all.begin(), all.end(), [](const LinkEvents::Event& event) {
      return event.kind == "state" && (event.text == "failed" || event.text == "cancelled");
    });
  });
}

TEST(PeerConnectionCloseLogTest, ALinkClosedOnPurposeByEitherEndLogsNoFailure) {
  enum class Closer { dialling, accepting };
  enum class Way { close, goodbye };
  struct Case {
    const char* name;
    Closer closer;
    Way way;
  };
  const Case cases[] = {
      {"dialling end closes", Closer::dialling, Way::close},
      {"dialling end says goodbye", Closer::dialling, Way::goodbye},
      {"accepting end closes", Closer::accepting, Way::close},
      {"accepting end says goodbye", Closer::accepting, Way::goodbye},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    DiagLogCapture log;
    LinkServer server;
    auto dialling = PeerConnection::connectTo(WorkerPool::shared(), loopback(server.port()),
                                              server.commandQueue(), PeerLinkParameters{});
    LinkEvents diallingEvents;
    diallingEvents.attach(*dialling);
    dialling->start();
    LinkEvents acceptingEvents;
    auto accepting = server.nextReadyLink(acceptingEvents);
    ASSERT_NE(accepting, nullptr);
    ASSERT_TRUE(diallingEvents.waitFor([&](auto&) { return dialling->isReady(); }));

    const bool diallingCloses = testCase.closer == Closer::dialling;
    PeerConnection& closing = diallingCloses ? *dialling : *accepting;
    PeerConnection& other = diallingCloses ? *accepting : *dialling;
    LinkEvents& closingEvents = diallingCloses ? diallingEvents : acceptingEvents;
    LinkEvents& otherEvents = diallingCloses ? acceptingEvents : diallingEvents;
    if (testCase.way == Way::close) {
      closing.close();
    } else {
      closing.sendAndClose(CommandMessage(CommandType::streamStop, "teacher-1", "Teacher"));
    }
    // The other end learns of the close and lets its link go, as every owner of a link does.
    ASSERT_TRUE(otherEvents.waitForKind("lost"));
    other.close();
    ASSERT_TRUE(reachesFinalState(closingEvents));
    ASSERT_TRUE(reachesFinalState(otherEvents));
    // A link logs its end just after it reports its final state: give those lines time to come.
    std::this_thread::sleep_for(100ms);

    EXPECT_FALSE(log.mentions("連線失敗"));
    EXPECT_FALSE(log.mentions("接收中斷"));
  }
}

TEST(PeerConnectionCloseLogTest, ARefusedConnectionIsStillLoggedAsAFailure) {
  std::uint16_t closedPort = 0;
  {
    LinkServer gone;
    closedPort = gone.port();
  }
  // A goodbye queued before the link came up does not make the refusal a close.
  for (const bool goodbyeQueued : {false, true}) {
    SCOPED_TRACE(goodbyeQueued ? "goodbye queued" : "plain dial");
    DiagLogCapture log;
    auto link = PeerConnection::connectTo(WorkerPool::shared(), loopback(closedPort),
                                          WorkerPool::shared().makeQueue("test.main"),
                                          PeerLinkParameters{});
    LinkEvents events;
    events.attach(*link);
    if (goodbyeQueued) link->sendAndClose(CommandMessage(CommandType::lock, "teacher-1", "Teacher"));
    link->start();
    // The loss is reported after the failure is logged.
    ASSERT_TRUE(events.waitForKind("lost"));
    EXPECT_EQ(log.count("PeerConnection 連線失敗: Connection refused"), 1u);
  }
}

}  // namespace

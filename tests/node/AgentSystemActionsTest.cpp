// The service's system actions: power in the service itself, the session's actions as messages to
// the agent served now, "not done" without one, keep-awake carried over to the next agent.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakePeerLink.h"
#include "node/AgentSystemActions.h"
#include "packets/AgentControlMessage.h"
#include "system/PowerVariant.h"
#include "system/SystemPowerChain.h"

namespace {

using namespace orvessa;
using Kind = AgentControlMessage::Kind;
using Fields = std::map<std::string, std::string>;

// The only variant in the chain, so every power action the chain runs ends up in `runs`.
struct RecordingVariant : PowerVariant {
  // Refers to the fixture's powerRuns, which is declared before `actions` and so outlives the
  // chain that calls this.
  explicit RecordingVariant(std::vector<PowerAction>& runs) : runs(runs) {}
  std::string source() const override { return "logind"; }
  std::optional<std::string> run(PowerAction action) override {
    runs.push_back(action);
    return std::nullopt;
  }
  std::vector<PowerAction>& runs;
};

class AgentSystemActionsTest : public ::testing::Test {
 protected:
  // The chain owns the single recording variant; lines the actions log go into `log`, which tests
  // compare exactly.
  AgentSystemActionsTest() {
    std::vector<std::unique_ptr<PowerVariant>> variants;
    variants.push_back(std::make_unique<RecordingVariant>(powerRuns));
    actions = std::make_unique<AgentSystemActions>(
        std::make_unique<SystemPowerChain>(std::move(variants)),
        [this](std::string line) { log.push_back(std::move(line)); });
  }

  // What `agent` was sent, decoded.
  static std::vector<AgentControlMessage> received(const test::FakePeerLink& agent) {
    std::vector<AgentControlMessage> messages;
    for (const auto& body : agent.agentControls) {
      auto message = AgentControlMessage::decode(body);
      // A body that fails to decode fails the test and is left out of the result.
      EXPECT_TRUE(message.has_value());
      if (message) messages.push_back(*message);
    }
    return messages;
  }
  static void expectMessage(const AgentControlMessage& message, Kind kind, const Fields& fields) {
    // Kinds are compared by name, so a mismatch prints readable names.
    EXPECT_EQ(AgentControlMessage::name(message.kind), AgentControlMessage::name(kind));
    // Fields must match exactly; an extra key fails too.
    EXPECT_EQ(message.fields, fields);
  }

  std::vector<PowerAction> powerRuns;
  std::vector<std::string> log;
  std::unique_ptr<AgentSystemActions> actions;
};

TEST_F(AgentSystemActionsTest, EachSessionActionGoesToTheServedAgentAsItsMessage) {
  auto agent = std::make_shared<test::FakePeerLink>();
  actions->serve(agent);
  actions->launchApplication("org.example.Editor");
  actions->setBrightness(0.25f);
  actions->setBrightness(1.7f);   // clamped here, so the agent's range check never refuses it
  actions->setBrightness(-1.0f);
  actions->setBrightness(std::numeric_limits<float>::quiet_NaN());  // ignored
  actions->engageKeepAwake();
  actions->releaseKeepAwake();
  std::vector<std::string> reports;
  actions->wipeUserFolders([&](std::string report) { reports.push_back(report); });

  const auto messages = received(*agent);
  ASSERT_EQ(messages.size(), 7u);
  expectMessage(messages[0], Kind::launchApplication, {{"applicationID", "org.example.Editor"}});
  // Levels go out with four decimals; 1.7 becomes 1.0000, -1.0 becomes 0.0000, and the NaN sends
  // nothing, so eight calls give seven messages.
  expectMessage(messages[1], Kind::setBrightness, {{"level", "0.2500"}});
  expectMessage(messages[2], Kind::setBrightness, {{"level", "1.0000"}});
  expectMessage(messages[3], Kind::setBrightness, {{"level", "0.0000"}});
  expectMessage(messages[4], Kind::keepAwake, {{"engaged", "true"}});
  expectMessage(messages[5], Kind::keepAwake, {{"engaged", "false"}});
  ASSERT_EQ(messages[6].kind, Kind::wipeUserFolders);
  // The wipe carries a request ID made here; only a report naming this ID answers it.
  const std::string request = messages[6].text("request");
  EXPECT_FALSE(request.empty());
  EXPECT_TRUE(reports.empty());  // answered by the agent's report, not before

  // true means the message was taken as a wipe report; its text reaches the callback unchanged and
  // nothing is logged.
  EXPECT_TRUE(actions->handleAgentMessage(
      agent, AgentControlMessage(Kind::wipeReport, {{"request", request}, {"report", "Documents：刪除 3 項"}})));
  EXPECT_EQ(reports, std::vector<std::string>{"Documents：刪除 3 項"});
  EXPECT_TRUE(log.empty());
}

TEST_F(AgentSystemActionsTest, PowerActionsRunInTheServiceNeverAtTheAgent) {
  auto agent = std::make_shared<test::FakePeerLink>();
  actions->serve(agent);
  // Both actions run through the chain even with an agent served, and the agent gets no message.
  actions->runPowerAction(PowerAction::shutdown);
  actions->runPowerAction(PowerAction::restart);
  EXPECT_EQ(powerRuns, (std::vector<PowerAction>{PowerAction::shutdown, PowerAction::restart}));
  EXPECT_TRUE(agent->agentControls.empty());
}

TEST_F(AgentSystemActionsTest, WithoutAnAgentEachActionIsLoggedAsNotDoneAndTheWipeIsAnswered) {
  actions->launchApplication("org.example.Editor");
  actions->setBrightness(0.5f);
  std::vector<std::string> reports;
  actions->wipeUserFolders([&](std::string report) { reports.push_back(report); });

  // With no agent each session action logs a "not done" line, and the wipe's callback is called at
  // once with that same line, so its requester is not left waiting.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "no session agent: launch org.example.Editor not done");
  EXPECT_EQ(log[1], "no session agent: brightness 0.5000 not done");
  EXPECT_EQ(log[2], "no session agent: wipe of Documents and Downloads not done");
  EXPECT_EQ(reports, std::vector<std::string>{log[2]});
}

TEST_F(AgentSystemActionsTest, AnAgentThatGoesIsServedNoMore) {
  auto agent = std::make_shared<test::FakePeerLink>();
  actions->serve(agent);
  // Losing the served agent returns to the no-agent path: nothing sent, the action logged as not
  // done.
  actions->agentLost(agent);
  actions->launchApplication("org.example.Editor");
  EXPECT_TRUE(agent->agentControls.empty());
  EXPECT_EQ(log, std::vector<std::string>{"no session agent: launch org.example.Editor not done"});
}

TEST_F(AgentSystemActionsTest, KeepAwakeEngagedWithoutAnAgentReachesTheNextOneAndEveryLaterOne) {
  actions->engageKeepAwake();
  actions->engageKeepAwake();
  auto first = std::make_shared<test::FakePeerLink>();
  // Two engagements were counted, yet the first agent receives one keepAwake true, not one per
  // engagement.
  actions->serve(first);
  auto sent = received(*first);
  ASSERT_EQ(sent.size(), 1u);
  expectMessage(sent[0], Kind::keepAwake, {{"engaged", "true"}});

  // Its inhibitor ended with its process; the next agent is asked again.
  actions->agentLost(first);
  auto second = std::make_shared<test::FakePeerLink>();
  actions->serve(second);
  actions->releaseKeepAwake();  // one engagement is left: still awake
  sent = received(*second);
  ASSERT_EQ(sent.size(), 1u);
  expectMessage(sent[0], Kind::keepAwake, {{"engaged", "true"}});

  // This release takes the count from 1 to 0 and sends false; the next release finds 0 and sends
  // nothing.
  actions->releaseKeepAwake();
  actions->releaseKeepAwake();  // surplus: the count stays at 0, nothing more is sent
  sent = received(*second);
  ASSERT_EQ(sent.size(), 2u);
  expectMessage(sent[1], Kind::keepAwake, {{"engaged", "false"}});
  EXPECT_EQ(actions->keepAwakeEngagements(), 0);
  // The lost agent received nothing after its first message.
  EXPECT_EQ(received(*first).size(), 1u);
}

TEST_F(AgentSystemActionsTest, AnotherSessionTakingOverReleasesTheFirstSessionsKeepAwake) {
  auto first = std::make_shared<test::FakePeerLink>();
  auto second = std::make_shared<test::FakePeerLink>();
  actions->serve(first);
  actions->engageKeepAwake();
  // Serving a new agent moves keep-awake: the old one is told false and the new one true.
  actions->serve(second);
  auto toFirst = received(*first);
  ASSERT_EQ(toFirst.size(), 2u);
  expectMessage(toFirst[1], Kind::keepAwake, {{"engaged", "false"}});
  auto toSecond = received(*second);
  ASSERT_EQ(toSecond.size(), 1u);
  expectMessage(toSecond[0], Kind::keepAwake, {{"engaged", "true"}});
}

TEST_F(AgentSystemActionsTest, AWipeIsAnsweredOnceOnlyByTheAgentItWasSentTo) {
  auto agent = std::make_shared<test::FakePeerLink>();
  auto stranger = std::make_shared<test::FakePeerLink>();
  actions->serve(agent);
  std::vector<std::string> reports;
  actions->wipeUserFolders([&](std::string report) { reports.push_back(report); });
  const std::string request = received(*agent).at(0).text("request");
  const AgentControlMessage report(Kind::wipeReport, {{"request", request}, {"report", "done"}});

  // A report from an agent the wipe was not sent to is still taken (true) but answers nothing; so
  // is one naming another request ID.
  EXPECT_TRUE(actions->handleAgentMessage(stranger, report));
  EXPECT_TRUE(actions->handleAgentMessage(
      agent, AgentControlMessage(Kind::wipeReport, {{"request", request + "9"}, {"report", "x"}})));
  EXPECT_TRUE(reports.empty());
  // The matching report answers once; its replay is taken but does not call the callback again.
  EXPECT_TRUE(actions->handleAgentMessage(agent, report));
  EXPECT_TRUE(actions->handleAgentMessage(agent, report));  // a replay answers nothing more
  EXPECT_EQ(reports, std::vector<std::string>{"done"});
  // A kind that is not a report is not handled here: false leaves it to the caller.
  EXPECT_FALSE(actions->handleAgentMessage(agent, AgentControlMessage(Kind::emergencyUnlock)));
}

TEST_F(AgentSystemActionsTest, AWipeStillUnreportedWhenItsAgentGoesIsAnsweredAsUnknown) {
  auto agent = std::make_shared<test::FakePeerLink>();
  actions->serve(agent);
  std::vector<std::string> reports;
  actions->wipeUserFolders([&](std::string report) { reports.push_back(report); });
  // The wipe sent but unreported is answered once when its agent goes, and the same line is
  // logged.
  actions->agentLost(agent);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("not known whether it was done"), std::string::npos);
  EXPECT_EQ(log, reports);
}

TEST_F(AgentSystemActionsTest, UnreportedWipesAreBoundedAndTheSurplusAnsweredAtOnce) {
  auto agent = std::make_shared<test::FakePeerLink>();
  actions->serve(agent);
  std::vector<std::string> reports;
  // maxPendingWipes + 2 wipes: only maxPendingWipes reach the agent, and the 2 over the bound are
  // answered at once.
  for (std::size_t i = 0; i < AgentSystemActions::maxPendingWipes + 2; ++i) {
    actions->wipeUserFolders([&](std::string report) { reports.push_back(report); });
  }
  EXPECT_EQ(received(*agent).size(), AgentSystemActions::maxPendingWipes);
  ASSERT_EQ(reports.size(), 2u);
  // rfind at position 0 checks that the report begins with this prefix.
  EXPECT_EQ(reports[0].rfind("session agent busy: ", 0), 0u);
}

}  // namespace

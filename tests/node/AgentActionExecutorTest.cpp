// The agent's side of the session actions: each message from the service runs its action on the
// agent's own system actions; bad values are refused with a line; no message powers anything.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/AgentActionExecutor.h"
#include "packets/AgentControlMessage.h"
#include "support/RecordingSystemActions.h"

namespace {

using namespace orvessa;
using Kind = AgentControlMessage::Kind;

// Each test gets a fresh executor wired to recording system actions; its replies and log lines are
// collected into the vectors here.
class AgentActionExecutorTest : public ::testing::Test {
 protected:
  test::RecordingSystemActions actions;
  std::vector<AgentControlMessage> replies;
  std::vector<std::string> log;
  // The designated initializers bind the executor to the members above it, which are declared
  // first and so are built before it.
  AgentActionExecutor executor{AgentActionExecutor::Services{
      .actions = actions,
      .reply = [this](const AgentControlMessage& message) { replies.push_back(message); },
      .log = [this](std::string line) { log.push_back(std::move(line)); },
  }};
};

TEST_F(AgentActionExecutorTest, EachSessionActionRunsOnTheAgentsOwnActions) {
  EXPECT_TRUE(executor.handle(AgentControlMessage(Kind::launchApplication, {{"applicationID", "org.example.Editor"}})));
  // Both "0.2500" and "1" parse, giving the 0.25 and 1.0 recorded below.
  EXPECT_TRUE(executor.handle(AgentControlMessage(Kind::setBrightness, {{"level", "0.2500"}})));
  EXPECT_TRUE(executor.handle(AgentControlMessage(Kind::setBrightness, {{"level", "1"}})));
  EXPECT_TRUE(executor.handle(AgentControlMessage(Kind::keepAwake, {{"engaged", "true"}})));
  actions.wipeReport = "Documents：刪除 0 項 | Downloads：刪除 0 項 | 清空完成：共刪除 0 項";
  // Of these actions, only the wipe answers the service: its reply echoes the request field and
  // carries the report the actions produced.
  EXPECT_TRUE(executor.handle(AgentControlMessage(Kind::wipeUserFolders, {{"request", "7"}})));

  EXPECT_EQ(actions.launched, std::vector<std::string>{"org.example.Editor"});
  EXPECT_EQ(actions.brightnessLevels, (std::vector<float>{0.25f, 1.0f}));
  EXPECT_EQ(actions.keepAwakeCount, 1);
  EXPECT_EQ(actions.wipes, 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, Kind::wipeReport);
  EXPECT_EQ(replies[0].text("request"), "7");
  EXPECT_EQ(replies[0].text("report"), actions.wipeReport);
  EXPECT_TRUE(log.empty());
}

TEST_F(AgentActionExecutorTest, ALevelThatIsNotANumberFromZeroToOneIsRefusedWithALine) {
  // handle still returns true for every value here, since setBrightness is the executor's own
  // kind. Yet each value adds exactly one log line and no brightness call: empty text, signs,
  // exponents, spaces, commas, lone or doubled dots, long zero padding and values above 1 are all
  // refused.
  for (const std::string level : {"", "1.5", "-0", "-0.5", "nan", "inf", "1e0", " 0.5", "0.5x",
                                  "0,5", ".", "0..5", "00000000000000000.5"}) {
    SCOPED_TRACE(level);
    log.clear();
    EXPECT_TRUE(executor.handle(AgentControlMessage(Kind::setBrightness, {{"level", level}})));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "brightness refused: level \"" + level + "\" is not a number from 0 to 1");
  }
  EXPECT_TRUE(actions.brightnessLevels.empty());
}

TEST_F(AgentActionExecutorTest, KeepAwakeFollowsTheServicesStateAndEndsWithTheService) {
  // A second engaged=true while already engaged takes no further hold, so the count stays at 1.
  executor.handle(AgentControlMessage(Kind::keepAwake, {{"engaged", "true"}}));
  executor.handle(AgentControlMessage(Kind::keepAwake, {{"engaged", "true"}}));
  EXPECT_EQ(actions.keepAwakeCount, 1);
  // An unreadable engaged value such as "maybe" is logged and leaves the current hold in place.
  executor.handle(AgentControlMessage(Kind::keepAwake, {{"engaged", "maybe"}}));
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(actions.keepAwakeCount, 1);
  // Losing the service releases the hold. The later engaged=false then has nothing to release, and
  // the count stays at 0.
  executor.serviceLost();
  EXPECT_EQ(actions.keepAwakeCount, 0);
  EXPECT_FALSE(executor.isKeepingAwake());
  executor.handle(AgentControlMessage(Kind::keepAwake, {{"engaged", "false"}}));
  EXPECT_EQ(actions.keepAwakeCount, 0);
}

TEST_F(AgentActionExecutorTest, ActionsWithoutTheirFieldAreRefused) {
  // A missing applicationID or a missing request costs one log line each and runs nothing.
  executor.handle(AgentControlMessage(Kind::launchApplication));
  executor.handle(AgentControlMessage(Kind::wipeUserFolders));
  EXPECT_EQ(log.size(), 2u);
  EXPECT_TRUE(actions.launched.empty());
  EXPECT_EQ(actions.wipes, 0);
}

// No kind asks the agent to power the computer, whatever its fields say; the others are not the
// executor's and are left to the agent's other handlers.
TEST_F(AgentActionExecutorTest, NoMessageEverRunsAPowerAction) {
  // handle returns false for each kind listed here, leaving it to other handlers, and ignores the
  // power-like fields each one carries.
  for (const Kind kind : {Kind::state, Kind::logLine, Kind::settingResult, Kind::emergencyUnlock,
                          Kind::submitUnlock, Kind::wipeReport, Kind::changeSetting,
                          Kind::keyframeNeeded}) {
    SCOPED_TRACE(std::string(AgentControlMessage::name(kind)));
    EXPECT_FALSE(executor.handle(AgentControlMessage(kind, {{"action", "shutdown"}, {"power", "restart"}})));
  }
  // No kind name resolves to a power action, so such a message cannot even be built from a name.
  EXPECT_FALSE(AgentControlMessage::kindNamed("runPowerAction").has_value());
  EXPECT_FALSE(AgentControlMessage::kindNamed("shutdown").has_value());
  EXPECT_TRUE(actions.powerActions.empty());
  EXPECT_TRUE(replies.empty());
}

}  // namespace

/*
 * Tests RemoteNodeView, the agent-side mirror of a node that a service runs. State messages update
 * a local NodeState and report each changed field through onChange. changeSetting sends a numbered
 * request and later calls its callback with the matching settingResult. Log lines are stored and
 * announced through onLogChanged, and perform turns window actions into nodeRequest messages.
 * Every message from the service is encoded and decoded before receive sees it, and the view's
 * outgoing messages collect in sent.
 */
#include "node/RemoteNodeView.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/NodeControlMessages.h"
#include "node/NodeStateFields.h"
#include "packets/AgentControlMessage.h"

namespace orvessa::test {
namespace {

using Kind = AgentControlMessage::Kind;

// The agent's side of the channel: what it sent, and the service's messages as they arrive
// (through the wire form, as the link carries them).
class RemoteNodeViewTest : public ::testing::Test {
 protected:
  RemoteNodeViewTest() {
    node.onChange = [this](std::string_view field) { changes.emplace_back(field); };
  }

  // The message goes through its wire form first, so a field lost in encoding fails here. receive
  // returning true means the view handles that kind.
  void fromService(const AgentControlMessage& message) {
    const auto decoded = AgentControlMessage::decode(message.encoded());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(node.receive(*decoded));
  }
  void sendState(const NodeState& state) {
    fromService(AgentControlMessage(Kind::state, NodeStateFields::fields(state)));
  }

  std::vector<AgentControlMessage> sent;
  RemoteNodeView node{[this](const AgentControlMessage& message) { sent.push_back(message); }};
  std::vector<std::string> changes;
};

TEST_F(RemoteNodeViewTest, AStateReportsOnlyTheFieldsThatChanged) {
  NodeState state;
  state.deviceName = "Lab-07";
  state.connectionCount = 1;
  sendState(state);
  // For the first state, only the fields that differ from a default NodeState are reported, in
  // this order.
  EXPECT_EQ(changes, (std::vector<std::string>{"deviceName", "connectionCount"}));
  EXPECT_EQ(node.state(), state);

  changes.clear();
  sendState(state);
  // An identical state produces no notices at all.
  EXPECT_TRUE(changes.empty());

  state.isLocked = true;
  state.relay.downstreamNames = {"Lab-01"};
  state.connectionCount = 0;
  sendState(state);
  EXPECT_EQ(changes,
            (std::vector<std::string>{"isLocked", "connectionCount", "relayDownstreamNames"}));
  EXPECT_EQ(node.state(), state);
  // The lock fields of the same message are the lock's, not the node's.
  EXPECT_FALSE(node.receive(AgentControlMessage(Kind::setBrightness, {{"level", "0.5"}})));
}

TEST_F(RemoteNodeViewTest, AProtectedChangeCarriesThePasswordAndItsAnswerComesBackOnce) {
  sendState({});
  std::vector<SettingChangeAnswer> answers;
  // The first request carries an admin password containing a space; the second carries none.
  node.changeSetting({.setting = NodeSetting::relayMode, .value = "true", .adminPassword = "pw 1"},
                     [&](const SettingChangeAnswer& answer) { answers.push_back(answer); });
  node.changeSetting({.setting = NodeSetting::tls, .value = "false", .adminPassword = std::nullopt},
                     [&](const SettingChangeAnswer& answer) { answers.push_back(answer); });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind, Kind::changeSetting);
  // Requests are numbered from 1, and the request field is how an answer finds its callback.
  EXPECT_EQ(sent[0].fields, (std::map<std::string, std::string>{{"request", "1"},
                                                                {"setting", "relayMode"},
                                                                {"value", "true"},
                                                                {"adminPassword", "pw 1"}}));
  // A missing password leaves the field out entirely rather than sending an empty value.
  EXPECT_FALSE(sent[1].fields.contains("adminPassword"));
  // The service reads it back as it was asked.
  const auto asked = NodeControlMessages::settingChange(sent[0]);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->adminPassword, "pw 1");

  // Answers in any order, each to its own request; a repeated or unknown one is ignored.
  fromService(NodeControlMessages::settingResult(sent[1].text("request"), {true, ""}));
  fromService(NodeControlMessages::settingResult(
      sent[0].text("request"), {false, "⚠️ 管理員密碼不正確，中繼節點模式未變更"}));
  // Request 1 was already answered, and 99 was never asked, so neither answer reaches a callback
  // and answers keeps two entries.
  fromService(NodeControlMessages::settingResult(sent[0].text("request"), {true, ""}));
  fromService(NodeControlMessages::settingResult("99", {true, ""}));
  ASSERT_EQ(answers.size(), 2u);
  // answers[0] belongs to request 2, which was answered first: callbacks run in the order answers
  // arrive, not the order the requests were made.
  EXPECT_TRUE(answers[0].accepted);
  EXPECT_FALSE(answers[1].accepted);
  EXPECT_EQ(answers[1].text, "⚠️ 管理員密碼不正確，中繼節點模式未變更");
}

TEST_F(RemoteNodeViewTest, WithoutTheServiceARequestIsRefusedAtOnceAndAWaitingOneWhenItGoes) {
  std::vector<SettingChangeAnswer> answers;
  const auto record = [&](const SettingChangeAnswer& answer) { answers.push_back(answer); };
  node.changeSetting({.setting = NodeSetting::tls, .value = "true", .adminPassword = std::nullopt},
                     record);
  EXPECT_TRUE(sent.empty());  // before the service's first state nobody would answer

  sendState({});
  node.changeSetting({.setting = NodeSetting::tls, .value = "true", .adminPassword = std::nullopt},
                     record);
  ASSERT_EQ(sent.size(), 1u);
  // channelLost refuses the request still waiting; the request made afterwards is refused at once
  // and never sent. Together with the refusal before the first state, that makes three answers.
  node.channelLost();
  node.changeSetting({.setting = NodeSetting::tls, .value = "true", .adminPassword = std::nullopt},
                     record);
  EXPECT_EQ(sent.size(), 1u);
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& answer : answers) {
    EXPECT_FALSE(answer.accepted);
    EXPECT_EQ(answer.text, RemoteNodeView::channelLostText);
  }
  // The answer of the lost channel, should it still come, finds nobody waiting.
  fromService(NodeControlMessages::settingResult(sent[0].text("request"), {true, ""}));
  EXPECT_EQ(answers.size(), 3u);
}

TEST_F(RemoteNodeViewTest, LogLinesAreKeptAsSentAndAClearEmptiesThem) {
  std::vector<std::pair<std::string, bool>> notices;
  node.onLogChanged = [&](const std::string& line, bool cleared) {
    notices.emplace_back(line, cleared);
  };
  // The line mixes a newline, quotes, a backslash and text that looks like a state message, to
  // show the wire form keeps it verbatim.
  const std::string odd = "教師已連線（1 台）\n\"quoted\" \\ {\"kind\":\"state\"}";
  fromService(NodeControlMessages::logLine(odd));
  fromService(NodeControlMessages::logLine(std::string(5000, 'x')));
  ASSERT_EQ(node.logLines().size(), 2u);
  EXPECT_EQ(node.logLines().front(), odd);
  EXPECT_LT(node.logLines().back().size(), 5000u);  // kept to the on-screen log's bound
  // The notice carries the stored, shortened line, not the one that was sent.
  EXPECT_EQ(notices.back().first, node.logLines().back());

  // A log message with the cleared flag set empties the list and announces an empty line with
  // cleared true.
  fromService(NodeControlMessages::logLine({}, true));
  EXPECT_TRUE(node.logLines().empty());
  EXPECT_EQ(notices.back(), std::make_pair(std::string(), true));
  EXPECT_TRUE(changes.empty());  // the log is not a field
}

TEST_F(RemoteNodeViewTest, TheWindowsOtherRequestsGoToTheService) {
  node.perform(NodeRequest::clearLog);
  node.perform(NodeRequest::restartAndApplyUpdate);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(NodeControlMessages::request(sent[0]), NodeRequest::clearLog);
  EXPECT_EQ(NodeControlMessages::request(sent[1]), NodeRequest::restartAndApplyUpdate);
  // An unknown action decodes to no request, so only NodeRequest values ever reach the service.
  EXPECT_EQ(NodeControlMessages::request(AgentControlMessage(Kind::nodeRequest, {{"action", "rm"}})),
            std::nullopt);
}

}  // namespace
}  // namespace orvessa::test

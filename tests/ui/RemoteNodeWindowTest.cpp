// The window of the session agent: it reads the node from the service's messages and asks the
// service for every change. Here the service's side is this process's node (the listener and
// its settings) behind the same messages, so the window, the channel's messages and the settings
// policy meet as they do across the two programs.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <memory>
#include <string>
#include <vector>

#include "control/ClassroomAuth.h"
#include "control/PreferenceKeys.h"
#include "guard/PasswordHasher.h"
#include "node/NodeControlMessages.h"
#include "node/NodeStateFields.h"
#include "node/RemoteNodeView.h"
#include "packets/AgentControlMessage.h"
#include "ui/ResultLabel.h"
#include "ui/StudioFixture.h"
#include "ui/ZevraStudentStudioView.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

constexpr const char* adminPassword = "classroom-1";
constexpr const char* classroomPIN = "4821-lab";

// Messages travel in their wire form, as the local channel carries them.
AgentControlMessage throughTheWire(const AgentControlMessage& message) {
  auto decoded = AgentControlMessage::decode(message.encoded());
  EXPECT_TRUE(decoded.has_value());
  return decoded.value_or(AgentControlMessage{});
}

class RemoteNodeWindowTest : public StudioFixture {
 protected:
  RemoteNodeWindowTest() {
    ClassroomAuth::setClassroomPIN(classroomPIN);
    ClassroomAuth::setTLSEnabled(true);
    // The window has the agent's view of the node and no lock controller of its own.
    context->node = remote;
    context->kiosk = nullptr;
    exchange();
  }

  void storePassword() {
    preferences->writeText(PreferenceKeys::adminPasswordHash,
                           *PasswordHasher::makeHash(adminPassword, 1000));
  }

  // The service reads the agent's requests, answers them, and sends its state; then the agent
  // reads what came.
  void exchange() {
    std::vector<AgentControlMessage> toAgent;
    for (const AgentControlMessage& sent : std::exchange(toService, {})) {
      const AgentControlMessage message = throughTheWire(sent);
      if (const auto change = NodeControlMessages::settingChange(message)) {
        node->changeSetting(*change, [&toAgent, request = message.text("request")](
                                         const SettingChangeAnswer& answer) {
          toAgent.push_back(NodeControlMessages::settingResult(request, answer));
        });
      } else if (const auto request = NodeControlMessages::request(message)) {
        node->perform(*request);
      }
    }
    toAgent.emplace_back(AgentControlMessage::Kind::state, NodeStateFields::fields(*node));
    for (const AgentControlMessage& message : toAgent) remote->receive(throughTheWire(message));
    settle();
  }

  std::vector<AgentControlMessage> toService;
  std::shared_ptr<RemoteNodeView> remote = std::make_shared<RemoteNodeView>(
      [this](const AgentControlMessage& message) { toService.push_back(message); });
};

TEST_F(RemoteNodeWindowTest, ARefusedSwitchReturnsToTheSettingInForceAndSaysWhyTheRightPasswordSwitches) {
  ZevraStudentStudioView window{*context};
  storePassword();
  exchange();
  auto& relaySwitch = *window.findChild<QCheckBox*>("relaySwitch");
  auto& relayStatus = *window.findChild<ResultLabel*>("relayStatus");

  alerts.answers = {AlertResponse{0, "classroom-2"}};
  relaySwitch.click();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown.front().message, "需要管理員密碼");
  // The request carries what was typed; until the service answers the box shows the click.
  ASSERT_EQ(toService.size(), 1u);
  EXPECT_EQ(toService.front().text("setting"), "relayMode");
  EXPECT_EQ(toService.front().text("value"), "true");
  EXPECT_EQ(toService.front().text("adminPassword"), "classroom-2");
  EXPECT_TRUE(relaySwitch.isChecked());

  exchange();
  EXPECT_FALSE(listener->isRelayMode());
  EXPECT_FALSE(relaySwitch.isChecked());
  EXPECT_NE(relayStatus.text().toStdString().find("管理員密碼不正確，"), std::string::npos)
      << relayStatus.text().toStdString();

  alerts.answers = {AlertResponse{0, adminPassword}};
  relaySwitch.click();
  exchange();
  EXPECT_TRUE(listener->isRelayMode());
  EXPECT_TRUE(relaySwitch.isChecked());
  EXPECT_TRUE(window.findChild<QLabel*>("relayBadge")->isVisibleTo(&window));

  // A cancel at the prompt sends nothing.
  alerts.answers = {AlertResponse{1, adminPassword}};
  window.findChild<QCheckBox*>("tlsSwitch")->click();
  EXPECT_TRUE(toService.empty());
  EXPECT_TRUE(window.findChild<QCheckBox*>("tlsSwitch")->isChecked());
  EXPECT_TRUE(ClassroomAuth::isTLSEnabled());
}

TEST_F(RemoteNodeWindowTest, ThePINNeverReachesTheAgentYetItsStateDoes) {
  for (const auto& [key, value] : NodeStateFields::fields(*node)) {
    EXPECT_EQ(value.find(classroomPIN), std::string::npos) << key;
  }
  ZevraStudentStudioView window{*context};
  window.selectTab(ZevraStudentTab::security);
  EXPECT_TRUE(window.findChild<QLineEdit*>("pinField")->text().isEmpty());
  EXPECT_TRUE(window.findChild<QCheckBox*>("tlsSwitch")->isEnabled());  // a PIN is set
  EXPECT_TRUE(window.findChild<QCheckBox*>("tlsSwitch")->isChecked());
  EXPECT_TRUE(window.findChild<QLabel*>("openSettingsNotice")->isVisibleTo(&window));
}

TEST_F(RemoteNodeWindowTest, TheServiceJudgesThePasswordFormAndAWrongCurrentPasswordEmptiesOnlyThatField) {
  ZevraStudentStudioView window{*context};
  window.selectTab(ZevraStudentTab::security);
  storePassword();
  exchange();
  auto& oldPassword = *window.findChild<QLineEdit*>("oldPassword");
  auto& newPassword = *window.findChild<QLineEdit*>("newPassword");
  auto& result = *window.findChild<ResultLabel*>("passwordResult");
  EXPECT_TRUE(oldPassword.isVisibleTo(&window));

  oldPassword.setText("classroom-9");
  newPassword.setText("classroom-3");
  window.findChild<QLineEdit*>("confirmPassword")->setText("classroom-3");
  window.findChild<QPushButton*>("savePassword")->click();
  ASSERT_EQ(toService.size(), 1u);
  EXPECT_EQ(toService.front().text("setting"), "adminPassword");
  EXPECT_EQ(toService.front().text("adminPassword"), "classroom-9");
  exchange();
  EXPECT_EQ(result.text().toStdString(), "目前密碼不正確，無法變更");
  EXPECT_TRUE(oldPassword.text().isEmpty());
  EXPECT_EQ(newPassword.text(), "classroom-3");
  EXPECT_TRUE(kioskConfig.verify(adminPassword));

  oldPassword.setText(adminPassword);
  window.findChild<QPushButton*>("savePassword")->click();
  exchange();
  EXPECT_EQ(result.text().toStdString(), "✓ 密碼已變更（雜湊儲存，僅用於本地緊急解鎖）");
  EXPECT_TRUE(kioskConfig.verify("classroom-3"));
}

}  // namespace

// Every control in the window and the tray that weakens the teacher's control, with an
// administrator password stored: a cancelled prompt or a wrong password leaves the setting as it
// was and says why; the right password changes it. Without a password nothing is asked and the
// security tab says that anyone here can change these settings.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <functional>
#include <string>

#include "control/ClassroomAuth.h"
#include "control/PreferenceKeys.h"
#include "guard/PasswordHasher.h"
#include "system/LoginStartManager.h"
#include "system/UpdateChecker.h"
#include "ui/AboutTab.h"
#include "ui/DiagnosticsTab.h"
#include "guard/LocalQuitApproval.h"
#include "ui/MenuBarManager.h"
#include "ui/ResultLabel.h"
#include "ui/SecurityTab.h"
#include "ui/StreamTab.h"
#include "ui/StudentAppDelegate.h"
#include "ui/StudioFixture.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

// The password the right attempt types; storePassword hashes this same text, so only the last
// attempt in each row can pass the check.
constexpr const char* adminPassword = "classroom-1";

// Builds the four tabs and the tray delegate over the shared StudioFixture context, with a PIN
// set, encryption on, login start off and the stable channel stored, so each protected control
// starts from a known setting it can move away from.
class ProtectedSettingsFixture : public StudioFixture {
 public:
  // The table's rows below reach these.
  using StudioFixture::listener;
  using StudioFixture::preferences;

  // The tabs are refreshed only after these settings are put in place, so their switches and
  // fields start out showing them.
  ProtectedSettingsFixture() {
    // The TLS switch is disabled while no PIN is set, so a PIN is set here for the tlsSwitch row
    // to have a switch it can click.
    ClassroomAuth::setClassroomPIN("4821-lab");
    ClassroomAuth::setTLSEnabled(true);
    // Login start is turned off here and again in the destructor, so a run that turned it on
    // leaves it off for the next test.
    LoginStartManager::disable();
    UpdateChecker::setPreferredChannel(*preferences, UpdateChannel::stable);
    security.refresh();
    about.refresh();
  }
  ~ProtectedSettingsFixture() override { LoginStartManager::disable(); }

  // Writes the hash straight into preferences rather than through the password form; each
  // parameterized row calls it before its first attempt.
  void storePassword() {
    preferences->writeText(PreferenceKeys::adminPasswordHash,
                           *PasswordHasher::makeHash(adminPassword, 1000));
  }
  // Searches the four tabs in turn and returns the first child with that object name; a name found
  // in none of them records a failure and throws, since there is nothing to return a reference to.
  template <typename Widget>
  Widget& find(const char* name) {
    for (QWidget* tab : {static_cast<QWidget*>(&security), static_cast<QWidget*>(&stream),
                         static_cast<QWidget*>(&diagnostics), static_cast<QWidget*>(&about)}) {
      if (auto* found = tab->findChild<Widget*>(name)) return *found;
    }
    ADD_FAILURE() << "no " << name;
    throw std::runtime_error(name);
  }

  // Members are built after the StudioFixture base, so context already exists when each tab is
  // constructed.
  SecurityTab security{*context};
  StreamTab stream{*context};
  DiagnosticsTab diagnostics{*context};
  AboutTab about{*context};
  MenuBarManager menuBar;
  // The delegate below holds a reference to this, so it must be declared before the delegate.
  LocalQuitApproval quitApproval{quitGuard, passwordCheck};
  // The tray's delegate, with no-op terminate and show-window callbacks so a tray action never
  // ends or changes the test run.
  StudentAppDelegate delegate{{
      .quitGuard = quitGuard,
      .quitApproval = quitApproval,
      .menuBar = menuBar,
      .terminate = [] {},
      .showMainWindow = [] {},
      .watchPowerOff = {},
      .settingsGate = settingsGate,
  }};
};

// One control: how the person uses it, the state of its setting as text, and where the window
// says why a change was refused (none: the tray, which says it in an alert).
struct Control {
  // The row's test name, also printed in failures through PrintTo.
  const char* name;
  // Optional; puts the setting into a state that use can change, and runs before the starting
  // value is recorded.
  std::function<void(ProtectedSettingsFixture&)> prepare;
  std::function<void(ProtectedSettingsFixture&)> use;
  // Returns the setting as text so every row compares before and after the same way; an absent
  // value reads as a fixed word such as none or default.
  std::function<std::string(ProtectedSettingsFixture&)> setting;
  // Object name of the ResultLabel that explains a refusal, or nullptr for the tray row.
  const char* resultLine;
};

class ProtectedSettingsTest : public ProtectedSettingsFixture,
                              public ::testing::WithParamInterface<Control> {
};

// Lets gtest show a Control in failure output by its name instead of its raw bytes.
void PrintTo(const Control& control, std::ostream* out) { *out << control.name; }

std::string flagText(bool value) { return value ? "on" : "off"; }

// One row per protected control; each use makes exactly one change attempt, so the test can call
// it once per password attempt.
const Control controls[] = {
    {"applyPIN", {},
     [](auto& f) {
       // A PIN other than the fixture's, so a change that goes through shows as a different value.
       f.template find<QLineEdit>("pinField").setText("classroom-9");
       f.template find<QPushButton>("applyPIN").click();
     },
     [](auto&) { return ClassroomAuth::classroomPIN().value_or("none"); }, "networkSecurityStatus"},
    {"clearPIN", {}, [](auto& f) { f.template find<QPushButton>("clearPIN").click(); },
     [](auto&) { return ClassroomAuth::classroomPIN().value_or("none"); }, "networkSecurityStatus"},
    {"tlsSwitch", {}, [](auto& f) { f.template find<QCheckBox>("tlsSwitch").click(); },
     [](auto&) { return flagText(ClassroomAuth::isTLSEnabled()); }, "networkSecurityStatus"},
    {"applyGroup", {},
     [](auto& f) {
       f.template find<QLineEdit>("groupField").setText("239.1.2.3");
       f.template find<QPushButton>("applyGroup").click();
     },
     [](auto& f) {
       return f.preferences->readText(PreferenceKeys::multicastGroup).value_or("default");
     },
     "multicastStatus"},
    {"defaultGroup",
     [](auto& f) { f.preferences->writeText(PreferenceKeys::multicastGroup, "239.1.2.3"); },
     [](auto& f) { f.template find<QPushButton>("defaultGroup").click(); },
     [](auto& f) {
       return f.preferences->readText(PreferenceKeys::multicastGroup).value_or("default");
     },
     "multicastStatus"},
    {"relaySwitch", {}, [](auto& f) { f.template find<QCheckBox>("relaySwitch").click(); },
     [](auto& f) { return flagText(f.listener->isRelayMode()); }, "relayStatus"},
    {"dualRoleSwitch",
     [](auto& f) {
       // Relay mode is turned on before the dual-role switch is used, and the stream tab is
       // refreshed so its switches show that state.
       f.listener->setRelayMode(true, false);
       f.stream.refresh();
     },
     [](auto& f) { f.template find<QCheckBox>("dualRoleSwitch").click(); },
     [](auto& f) { return flagText(f.listener->isRelayDualDisplay()); }, "relayStatus"},
    {"loginSwitch", {}, [](auto& f) { f.template find<QCheckBox>("loginSwitch").click(); },
     [](auto&) { return flagText(LoginStartManager::isEnabled()); }, "autoStartError"},
    {"previewChannel", {}, [](auto& f) { f.template find<QPushButton>("previewChannel").click(); },
     [](auto& f) {
       // The fixture stored the stable channel, so pressing preview is a change that only the
       // right password may make.
       return std::string(UpdateChecker::preferredChannel(*f.preferences) == UpdateChannel::preview
                              ? "preview"
                              : "stable");
     },
     "channelStatus"},
    {"trayRelay", {}, [](auto& f) { f.delegate.mbToggleRelayMode(); },
     [](auto& f) { return flagText(f.listener->isRelayMode()); }, nullptr},
};

// For each row: store the password, prepare, refresh, record the setting, then try cancel, empty,
// wrong and right in that order. Each attempt must bring up the password prompt; the three refused
// ones must leave the setting as before and explain why, and the right one must change it.
TEST_P(ProtectedSettingsTest, ACancelOrAWrongPasswordLeavesTheSettingAndTheRightOneChangesIt) {
  const Control& control = GetParam();
  // Attaches the tray delegate to the fixture's node and state, which the trayRelay row's toggle
  // acts through.
  delegate.attach(node, appState);
  storePassword();
  if (control.prepare) control.prepare(*this);
  // Refreshed after prepare so the switches show the prepared state; a switch showing an old state
  // would make its click ask for the wrong change.
  security.refresh();
  stream.refresh();
  const std::string before = control.setting(*this);

  struct Attempt {
    AlertResponse answer;
    const char* refusal;  // none: the change goes through
  };
  // The cancel attempt types the right password, so it shows that cancelling refuses even a
  // correct password.
  const Attempt attempts[] = {
      {{1, adminPassword}, "已取消，"},
      {{0, ""}, "未輸入管理員密碼，"},
      {{0, "classroom-2"}, "管理員密碼不正確，"},
      {{0, adminPassword}, nullptr},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.refusal ? attempt.refusal : "right password");
    alerts.shown.clear();
    // Exactly one answer is queued, for the one prompt each attempt should raise.
    alerts.answers = {attempt.answer};
    control.use(*this);
    settle();
    ASSERT_FALSE(alerts.shown.empty());
    EXPECT_EQ(alerts.shown.front().message, "需要管理員密碼");
    if (!attempt.refusal) {
      EXPECT_NE(control.setting(*this), before);
      // The right password comes last, so nothing after it needs checking.
      break;
    }
    EXPECT_EQ(control.setting(*this), before);
    std::string said;
    // Tab rows read the reason from their result label; the tray row reads the last alert, because
    // the first alert shown is the prompt itself.
    if (control.resultLine) {
      said = find<ResultLabel>(control.resultLine).text().toStdString();
    } else if (alerts.shown.size() > 1) {
      said = alerts.shown.back().informativeText;
    }
    // The tray says nothing more after a cancel: the person closed the prompt themselves.
    if (control.resultLine || std::string(attempt.refusal) != "已取消，") {
      EXPECT_NE(said.find(attempt.refusal), std::string::npos) << said;
      EXPECT_NE(said.find("未變更"), std::string::npos) << said;
    }
  }
  // The switches show the setting in force, not the click that was refused.
  stream.refresh();
  // All three switches are checked for every row, so a refused click on one switch cannot leave
  // any of them showing a value that is not in force.
  EXPECT_EQ(find<QCheckBox>("relaySwitch").isChecked(), listener->isRelayMode());
  EXPECT_EQ(find<QCheckBox>("tlsSwitch").isChecked(), ClassroomAuth::isTLSEnabled());
  EXPECT_EQ(find<QCheckBox>("loginSwitch").isChecked(), LoginStartManager::isEnabled());
}

// Each test is named from its row's name, which must stay unique and a valid identifier for gtest.
INSTANTIATE_TEST_SUITE_P(EveryControl, ProtectedSettingsTest, ::testing::ValuesIn(controls),
                         [](const auto& info) { return std::string(info.param.name); });

using ProtectedSettingsOpenTest = ProtectedSettingsFixture;

// No password is stored at start, so the notice shows and both switches change their settings
// without any prompt.
TEST_F(ProtectedSettingsOpenTest, WithoutAPasswordNothingIsAskedAndTheTabSaysAnyoneCanChangeThem) {
  auto& notice = find<QLabel>("openSettingsNotice");
  // Checked relative to the tab, which is never shown on screen itself.
  EXPECT_TRUE(notice.isVisibleTo(&security));
  EXPECT_NE(notice.text().toStdString().find("任何使用這台電腦的人都能變更教室 PIN"),
            std::string::npos);

  find<QCheckBox>("relaySwitch").click();
  find<QCheckBox>("tlsSwitch").click();
  settle();
  EXPECT_TRUE(listener->isRelayMode());
  // TLS was on from the fixture, so one click turns it off.
  EXPECT_FALSE(ClassroomAuth::isTLSEnabled());
  EXPECT_TRUE(alerts.shown.empty());

  storePassword();
  security.refresh();
  EXPECT_FALSE(notice.isVisibleTo(&security));
}

TEST_F(ProtectedSettingsOpenTest, NamingTheChannelWhileItIsChosenAutomaticallyNeedsThePassword) {
  // The tab shows Stable while no channel is stored, yet an alpha build then follows the
  // previews: pressing Stable changes what the updater follows.
  UpdateChecker::setPreferredChannel(*preferences, std::nullopt);
  storePassword();
  // The first answer cancels: one prompt is shown and the channel stays unstored.
  alerts.answers = {AlertResponse{1, adminPassword}};
  find<QPushButton>("stableChannel").click();
  settle();
  EXPECT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(UpdateChecker::preferredChannel(*preferences), std::nullopt);

  alerts.answers = {AlertResponse{0, adminPassword}};
  find<QPushButton>("stableChannel").click();
  settle();
  EXPECT_EQ(UpdateChecker::preferredChannel(*preferences), UpdateChannel::stable);
  // Once stored, pressing it again asks nothing.
  find<QPushButton>("stableChannel").click();
  EXPECT_EQ(alerts.shown.size(), 2u);
}

TEST_F(ProtectedSettingsOpenTest, AHashDeletedFromTheFileDoesNotLetTheFormSetANewPassword) {
  storePassword();
  security.refresh();
  // Only the stored hash is removed, leaving the tab to find no record after it had seen one; the
  // form must then refuse to set a new password.
  preferences->remove(PreferenceKeys::adminPasswordHash);
  security.refresh();
  find<QLineEdit>("newPassword").setText("student-own");
  find<QLineEdit>("confirmPassword").setText("student-own");
  find<QPushButton>("savePassword").click();
  EXPECT_NE(find<ResultLabel>("passwordResult").text().toStdString().find("管理員密碼紀錄已遺失"),
            std::string::npos);
  EXPECT_FALSE(kioskConfig.verify("student-own"));
  EXPECT_FALSE(find<QLabel>("openSettingsNotice").isVisibleTo(&security));
}

}  // namespace

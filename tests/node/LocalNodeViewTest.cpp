/*
 * Tests `LocalNodeView::changeSetting`, the settings path of the process that owns them, on top of
 * the listener fixture. Each request is answered once, through a callback, after the scheduler
 * drains. SetUp installs a classroom context over the test's preference store, sets a PIN and
 * turns TLS on. It also gives the node a login-start switch that can be turned off but refuses to
 * turn on. The tests cover values that cannot be read, a matrix of seven protected settings
 * against four kinds of caller, the pause after wrong passwords, a switch owned elsewhere, and
 * changing the password itself.
 */
#include "node/LocalNodeView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "control/ClassroomAuth.h"
#include "control/ClassroomContext.h"
#include "control/PreferenceKeys.h"
#include "guard/AdminPasswordCheck.h"
#include "guard/KioskModeController.h"
#include "guard/PasswordHasher.h"
#include "node/ListenerFixture.h"
#include "runtime/SystemClock.h"
#include "system/UpdateChannel.h"
#include "system/UpdateChecker.h"

namespace orvessa::test {
namespace {

// The stored password; the secrets check at the end of the parameterised test also makes sure it
// never shows up in a diagnostic line.
constexpr const char* adminPassword = "classroom-1";

// The node of the process that owns the settings: the one process's window, and the service,
// which answers every agent's request with it. An agent may send anything, so each value is read
// again here; a protected setting changes only with the administrator password once one is
// stored, and wrong passwords pause the checks.
class LocalNodeViewTest : public CommandListenerTest {
 public:
  void SetUp() override {
    // The base SetUp runs first, so the listener exists before `makeNode` passes it to the node.
    CommandListenerTest::SetUp();
    // The classroom settings live in this test's store.
    ClassroomContext::install(std::make_shared<ClassroomContext>(
        std::vector<std::string>{"orvessa-studentd"}, preferences, SystemClock::shared()));
    // Set after the context is installed; these are the starting values the `before` column of the
    // PIN and TLS rows expects, "4821-lab" and "on".
    ClassroomAuth::setClassroomPIN("4821-lab");
    ClassroomAuth::setTLSEnabled(true);
    // `isEnabled` reads `loginStartOn` (initially true); `enable` always fails with a text, and
    // `disable` succeeds by clearing the flag. So asking for "true" is refused and "false" is
    // accepted.
    makeNode({.isEnabled = [this] { return loginStartOn; },
              .enable = []() -> std::optional<std::string> { return "no unit folder"; },
              .disable = [this]() -> std::optional<std::string> {
                loginStartOn = false;
                return std::nullopt;
              }});
  }
  // Replaces any existing node, so a test can swap in another login-start switch; each field name
  // reported through `onChange` is collected in `changes`.
  void makeNode(LoginStartSwitch loginStart) {
    node = std::make_unique<LocalNodeView>(LocalNodeView::Services{
        .listener = listener,
        .kioskConfig = kioskConfig,
        .preferences = preferences,
        .loginStart = std::move(loginStart),
        .passwordCheck = passwordCheck,
        .log = [this](const std::string& line) { diagLines.push_back(line); },
    });
    node->onChange = [this](std::string_view field) { changes.emplace_back(field); };
  }
  // A cheap hash keeps each check fast; the rules do not depend on the count.
  void storeAdminPassword() {
    // Written straight under the preference key, so `kioskConfig.verify` and the password check
    // see a stored password from then on.
    preferences->writeText(PreferenceKeys::adminPasswordHash,
                           *PasswordHasher::makeHash(adminPassword, 1000));
  }
  void TearDown() override {
    // The node goes before the context is replaced with one that has no store, and both before the
    // base TearDown releases the listener the node holds.
    node.reset();
    ClassroomContext::install(std::make_shared<ClassroomContext>(
        std::vector<std::string>{"node"}, nullptr, SystemClock::shared()));
    CommandListenerTest::TearDown();
  }

  // The answer is captured by reference, so it must arrive before the scheduler finishes draining.
  // A second answer fails the `EXPECT_FALSE`, and no answer fails the `EXPECT_TRUE`; in that case
  // a default answer is returned, so the caller's checks run on something.
  SettingChangeAnswer change(NodeSetting setting, std::string value,
                             std::optional<std::string> password = std::nullopt) {
    std::optional<SettingChangeAnswer> answer;
    node->changeSetting({.setting = setting, .value = std::move(value), .adminPassword = password},
                        [&answer](const SettingChangeAnswer& given) {
                          EXPECT_FALSE(answer.has_value()) << "answered twice";
                          answer = given;
                        });
    scheduler.runUntilIdle();
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(SettingChangeAnswer{});
  }

  // Built on the scheduler's clock, so a pause after wrong passwords ends only when the test
  // advances that clock.
  AdminPasswordCheck passwordCheck{kioskConfig, scheduler.clock()};
  std::unique_ptr<LocalNodeView> node;
  // Starts true, matching the "on" that the login-start rows expect before any change.
  bool loginStartOn = true;
  std::vector<std::string> changes;
  std::vector<std::string> diagLines;
};

// No password is stored here, so only the reading of each value decides whether it is accepted.
TEST_F(LocalNodeViewTest, EachValueIsReadAgainAndOneThatCannotBeLeavesTheSettingAsItWas) {
  struct Case {
    NodeSetting setting;
    const char* value;
    const char* refusal;  // none: accepted
    std::function<std::string()> after;
    const char* expected;
  };
  // An unset multicast group reads as "default", so a refused group shows as unchanged.
  const auto group = [this] {
    return preferences->readText(PreferenceKeys::multicastGroup).value_or("default");
  };
  const auto tls = [] { return std::string(ClassroomAuth::isTLSEnabled() ? "on" : "off"); };
  const Case cases[] = {
      {NodeSetting::tls, "maybe", "設定值無效", tls, "on"},
      {NodeSetting::multicastGroup, "192.168.1.1", "請輸入有效 IPv4 組播位址", group, "default"},
      {NodeSetting::multicastGroup, " 239.1 ", nullptr, group, "239.1"},
      {NodeSetting::updateChannel, "nightly", "設定值無效",
       [this] { return std::string(UpdateChecker::preferredChannel(*preferences) ? "set" : "none"); },
       "none"},
      {NodeSetting::startAtLogin, "true", "自動啟動設定失敗：no unit folder",
       [this] { return std::string(loginStartOn ? "on" : "off"); }, "on"},
      {NodeSetting::startAtLogin, "false", nullptr,
       [this] { return std::string(loginStartOn ? "on" : "off"); }, "off"},
      // No PIN, no key: encryption goes off with it.
      {NodeSetting::classroomPIN, " \n ", nullptr,
       [] {
         // A PIN of only whitespace clears the PIN and turns TLS off with it, so the expected
         // reading is plain "none", without "+tls".
         return ClassroomAuth::classroomPIN().value_or("none") +
                (ClassroomAuth::isTLSEnabled() ? "+tls" : "");
       },
       "none"},
      {NodeSetting::relayMode, "on", "設定值無效",
       [this] { return std::string(listener->isRelayMode() ? "relay" : "student"); }, "student"},
  };
  for (const Case& each : cases) {
    // Names the setting and the raw value in any failure, since one test runs every case.
    SCOPED_TRACE(std::string(nodeSettingName(each.setting)) + " " + each.value);
    const SettingChangeAnswer answer = change(each.setting, each.value);
    // Accepted exactly when the case gives no refusal; a refusal only has to appear within the
    // answer text, not make up the whole of it.
    EXPECT_EQ(answer.accepted, each.refusal == nullptr);
    if (each.refusal) EXPECT_NE(answer.text.find(each.refusal), std::string::npos) << answer.text;
    EXPECT_EQ(each.after(), each.expected);
  }
}

// One protected setting, the value a request asks for and how to read the setting back.
struct ProtectedRow {
  // The setting must be a protected one, because the test dereferences `protectedSettingOf` for
  // it.
  NodeSetting setting;
  std::string value;
  std::function<std::string(LocalNodeViewTest&)> read;
  // `before` is what `read` returns just after SetUp, and `after` is what it returns once the
  // value has been applied.
  std::string before;
  std::string after;
};

// Who asks: with no password stored, or with one stored and the request carrying the right one,
// a wrong one or none.
enum class Asker { noPasswordStored, right, wrong, missing };

// Used to build readable test names; the `"?"` is reached only for a value outside the four
// enumerators.
std::string askerName(Asker asker) {
  switch (asker) {
    case Asker::noPasswordStored:
      return "NoPasswordStored";
    case Asker::right:
      return "Right";
    case Asker::wrong:
      return "Wrong";
    case Asker::missing:
      return "Missing";
  }
  return "?";
}

// Each test gets one row paired with one kind of caller.
class LocalNodeSettingTest : public LocalNodeViewTest,
                             public ::testing::WithParamInterface<std::tuple<ProtectedRow, Asker>> {};

TEST_P(LocalNodeSettingTest, AProtectedSettingChangesOnlyWithTheAdministratorPasswordOnceOneIsStored) {
  const auto& [row, asker] = GetParam();
  // The name is the protected setting's display name, used both in the expected answer texts and
  // to find the decision in the log.
  const std::string name(protectedSettingName(*protectedSettingOf(row.setting)));
  // Every caller except the first meets a stored password, so the check applies to it.
  if (asker != Asker::noPasswordStored) storeAdminPassword();
  // Confirms the starting state, so an unchanged reading after a refusal really means nothing was
  // applied.
  ASSERT_EQ(row.read(*this), row.before);
  std::optional<std::string> given;
  if (asker == Asker::right) given = adminPassword;
  if (asker == Asker::wrong) given = "classroom-2";

  const SettingChangeAnswer answer = change(row.setting, row.value, given);

  switch (asker) {
    case Asker::noPasswordStored:
      EXPECT_TRUE(answer.accepted);
      // Applied, and said to be anyone's to change.
      EXPECT_EQ(answer.text, "⚠️ 尚未設定管理員密碼：任何使用這台電腦的人都能變更" + name);
      EXPECT_EQ(row.read(*this), row.after);
      break;
    case Asker::right:
      EXPECT_TRUE(answer.accepted) << answer.text;
      EXPECT_EQ(answer.text, "");
      EXPECT_EQ(row.read(*this), row.after);
      break;
    case Asker::wrong:
      EXPECT_FALSE(answer.accepted);
      EXPECT_EQ(answer.text, "⚠️ 管理員密碼不正確，" + name + "未變更");
      EXPECT_EQ(row.read(*this), row.before);
      EXPECT_TRUE(changes.empty());
      break;
    case Asker::missing:
      EXPECT_FALSE(answer.accepted);
      EXPECT_EQ(answer.text, "⚠️ 未輸入管理員密碼，" + name + "未變更");
      EXPECT_EQ(row.read(*this), row.before);
      EXPECT_TRUE(changes.empty());
      break;
  }
  // The decision is logged by the setting's name, never with a password or a PIN.
  ASSERT_FALSE(diagLines.empty());
  EXPECT_NE(diagLines.back().find(name), std::string::npos) << diagLines.back();
  for (const auto& line : diagLines) {
    // The secrets are the stored password, the wrong one and the new PIN from the classroomPIN
    // row; no diagnostic line may contain any of them.
    for (const char* secret : {adminPassword, "classroom-2", "24680135"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// The readers turn each setting into the same strings used in the rows' `before` and `after`
// columns.
std::string pin(LocalNodeViewTest&) { return ClassroomAuth::classroomPIN().value_or("none"); }
std::string tls(LocalNodeViewTest&) { return ClassroomAuth::isTLSEnabled() ? "on" : "off"; }
std::string group(LocalNodeViewTest& test) {
  return test.preferences->readText(PreferenceKeys::multicastGroup).value_or("default");
}
std::string relay(LocalNodeViewTest& test) {
  return test.listener->isRelayMode() ? "relay" : "student";
}
std::string dual(LocalNodeViewTest& test) {
  return test.listener->isRelayDualDisplay() ? "dual" : "single";
}
std::string login(LocalNodeViewTest& test) { return test.loginStartOn ? "on" : "off"; }
std::string channel(LocalNodeViewTest& test) {
  const auto chosen = UpdateChecker::preferredChannel(*test.preferences);
  // An unset channel reads "none"; otherwise the channel's raw value, "preview" for the row below.
  return chosen ? std::string(rawValue(*chosen)) : "none";
}

// Seven rows combined with four callers make 28 tests, each named after the setting and the
// caller, for example the relay-mode setting with "Wrong".
INSTANTIATE_TEST_SUITE_P(
    EverySetting, LocalNodeSettingTest,
    ::testing::Combine(
        ::testing::Values(
            ProtectedRow{NodeSetting::classroomPIN, " 24680135 ", pin, "4821-lab", "24680135"},
            ProtectedRow{NodeSetting::tls, "false", tls, "on", "off"},
            ProtectedRow{NodeSetting::multicastGroup, "239.1.2.3", group, "default", "239.1.2.3"},
            ProtectedRow{NodeSetting::relayMode, "true", relay, "student", "relay"},
            ProtectedRow{NodeSetting::dualDisplay, "true", dual, "single", "dual"},
            ProtectedRow{NodeSetting::startAtLogin, "false", login, "on", "off"},
            ProtectedRow{NodeSetting::updateChannel, "preview", channel, "none", "preview"}),
        ::testing::Values(Asker::noPasswordStored, Asker::right, Asker::wrong, Asker::missing)),
    [](const ::testing::TestParamInfo<std::tuple<ProtectedRow, Asker>>& info) {
      // Joins the setting name and the caller name with an underscore to form each test's name.
      return std::string(nodeSettingName(std::get<0>(info.param).setting)) + "_" +
             askerName(std::get<1>(info.param));
    });

TEST_F(LocalNodeViewTest, WrongPasswordsPauseTheChecksAndAValueThatCannotBeTakenCostsNoAttempt) {
  // The loop below sends more wrong passwords than the free attempts allow, but with an unreadable
  // value. Because the correct password is still accepted afterwards, none of those requests
  // counted as an attempt.
  storeAdminPassword();
  // Unreadable values are refused before the password is looked at.
  for (int attempt = 0; attempt < KioskModeController::freeUnlockAttempts + 2; ++attempt) {
    EXPECT_NE(change(NodeSetting::relayMode, "yes", "classroom-2").text.find("設定值無效"),
              std::string::npos);
  }
  EXPECT_TRUE(change(NodeSetting::relayMode, "true", adminPassword).accepted);

  // Exactly the free attempts, with a readable value, so each one is judged on its password and
  // refused.
  for (int attempt = 0; attempt < KioskModeController::freeUnlockAttempts; ++attempt) {
    EXPECT_FALSE(change(NodeSetting::relayMode, "false", "classroom-2").accepted);
  }
  // Even the right password is not looked at during the pause, nor an old one for a new password.
  EXPECT_EQ(change(NodeSetting::relayMode, "false", adminPassword).text,
            "⚠️ 管理員密碼錯誤次數過多，請稍後再試，中繼節點模式未變更");
  EXPECT_EQ(change(NodeSetting::adminPassword, "classroom-3", adminPassword).text,
            "⚠️ 管理員密碼錯誤次數過多，請稍後再試，管理員密碼未變更");
  // Neither request made during the pause took effect: relay mode is still on, and the stored
  // password is unchanged.
  EXPECT_TRUE(listener->isRelayMode());
  EXPECT_TRUE(kioskConfig.verify(adminPassword));

  // Only moving the clock by the first pause ends it; after that the correct password is accepted
  // again.
  scheduler.advance(KioskModeController::firstUnlockPause);
  EXPECT_TRUE(change(NodeSetting::relayMode, "false", adminPassword).accepted);
  EXPECT_FALSE(listener->isRelayMode());
}

TEST_F(LocalNodeViewTest, StartAtLoginOwnedBySomeoneElseIsRefusedWithTheirWordsEvenWithThePassword) {
  // The service's switch: the package starts the agent in every session.
  makeNode({.isEnabled = [] { return true; },
            .enable = [] { return std::optional<std::string>("the package starts it"); },
            .disable = [] { return std::optional<std::string>("the package starts it"); }});
  storeAdminPassword();
  for (const char* value : {"true", "false"}) {
    // Given the correct password, so the refusal can come only from the switch, and its text is
    // passed through unchanged after the prefix.
    const SettingChangeAnswer answer = change(NodeSetting::startAtLogin, value, adminPassword);
    EXPECT_FALSE(answer.accepted);
    EXPECT_EQ(answer.text, "自動啟動設定失敗：the package starts it");
  }
  // The node still reports start-at-login as on after both refusals.
  EXPECT_TRUE(node->state().startAtLogin);
}

TEST_F(LocalNodeViewTest, WithAPasswordStoredTheChangeIsReportedAndThePasswordNeedsTheOldOne) {
  storeAdminPassword();
  // Storing the hash is enough for the node to report that a password exists.
  EXPECT_TRUE(node->state().hasAdminPassword);
  EXPECT_TRUE(change(NodeSetting::relayMode, "true", adminPassword).accepted);
  EXPECT_TRUE(listener->isRelayMode());
  // The accepted change is also reported through `onChange` under the state's field name.
  EXPECT_NE(std::find(changes.begin(), changes.end(), "isRelayMode"), changes.end());

  // The password itself needs the old one, whichever field it comes in.
  EXPECT_EQ(change(NodeSetting::adminPassword, "classroom-3").text, "目前密碼不正確，無法變更");
  EXPECT_EQ(change(NodeSetting::adminPassword, "classroom-3", "classroom-2").text,
            "目前密碼不正確，無法變更");
  // The correct old password does not get past the length rule: "short" has fewer than 8
  // characters.
  EXPECT_EQ(change(NodeSetting::adminPassword, "short", adminPassword).text,
            "保存失敗: 管理員密碼需至少 8 個字元");
  // After this change, the new password is the one that verifies.
  EXPECT_TRUE(change(NodeSetting::adminPassword, "classroom-3", adminPassword).accepted);
  EXPECT_TRUE(kioskConfig.verify("classroom-3"));
}

}  // namespace
}  // namespace orvessa::test

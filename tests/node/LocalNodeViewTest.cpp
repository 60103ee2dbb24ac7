#include "node/LocalNodeView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/ClassroomAuth.h"
#include "control/ClassroomContext.h"
#include "control/PreferenceKeys.h"
#include "guard/PasswordHasher.h"
#include "node/ListenerFixture.h"
#include "runtime/SystemClock.h"
#include "system/UpdateChecker.h"

namespace orvessa::test {
namespace {

constexpr const char* adminPassword = "classroom-1";

// The node of the process that owns the settings: the service, which answers every agent's
// request with it. An agent may send anything, so each value is read again here.
class LocalNodeViewTest : public CommandListenerTest {
 protected:
  void SetUp() override {
    CommandListenerTest::SetUp();
    // The classroom settings live in this test's store.
    ClassroomContext::install(std::make_shared<ClassroomContext>(
        std::vector<std::string>{"orvessa-studentd"}, preferences, SystemClock::shared()));
    ClassroomAuth::setClassroomPIN("4821-lab");
    ClassroomAuth::setTLSEnabled(true);
    node = std::make_unique<LocalNodeView>(LocalNodeView::Services{
        .listener = listener,
        .kioskConfig = kioskConfig,
        .preferences = preferences,
        .loginStart = {.isEnabled = [this] { return loginStartOn; },
                       .enable = []() -> std::optional<std::string> { return "no unit folder"; },
                       .disable = [this]() -> std::optional<std::string> {
                         loginStartOn = false;
                         return std::nullopt;
                       }},
    });
    node->onChange = [this](std::string_view field) { changes.emplace_back(field); };
  }
  void TearDown() override {
    node.reset();
    ClassroomContext::install(std::make_shared<ClassroomContext>(
        std::vector<std::string>{"node"}, nullptr, SystemClock::shared()));
    CommandListenerTest::TearDown();
  }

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

  std::unique_ptr<LocalNodeView> node;
  bool loginStartOn = true;
  std::vector<std::string> changes;
};

TEST_F(LocalNodeViewTest, EachValueIsReadAgainAndOneThatCannotBeLeavesTheSettingAsItWas) {
  struct Case {
    NodeSetting setting;
    const char* value;
    const char* refusal;  // none: accepted
    std::function<std::string()> after;
    const char* expected;
  };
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
         return ClassroomAuth::classroomPIN().value_or("none") +
                (ClassroomAuth::isTLSEnabled() ? "+tls" : "");
       },
       "none"},
      {NodeSetting::relayMode, "on", "設定值無效",
       [this] { return std::string(listener->isRelayMode() ? "relay" : "student"); }, "student"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(std::string(nodeSettingName(each.setting)) + " " + each.value);
    const SettingChangeAnswer answer = change(each.setting, each.value);
    EXPECT_EQ(answer.accepted, each.refusal == nullptr);
    if (each.refusal) EXPECT_NE(answer.text.find(each.refusal), std::string::npos) << answer.text;
    EXPECT_EQ(each.after(), each.expected);
  }
}

TEST_F(LocalNodeViewTest, WithAPasswordStoredOnlyTheRightOneChangesAndTheChangeIsReported) {
  preferences->writeText(PreferenceKeys::adminPasswordHash,
                         *PasswordHasher::makeHash(adminPassword, 1000));
  EXPECT_TRUE(node->state().hasAdminPassword);
  EXPECT_NE(change(NodeSetting::relayMode, "true").text.find("未輸入管理員密碼"), std::string::npos);
  EXPECT_NE(change(NodeSetting::relayMode, "true", "classroom-2").text.find("管理員密碼不正確"),
            std::string::npos);
  EXPECT_FALSE(listener->isRelayMode());
  EXPECT_TRUE(changes.empty());

  EXPECT_TRUE(change(NodeSetting::relayMode, "true", adminPassword).accepted);
  EXPECT_TRUE(listener->isRelayMode());
  EXPECT_NE(std::find(changes.begin(), changes.end(), "isRelayMode"), changes.end());

  // The password itself needs the old one, whichever field it comes in.
  EXPECT_EQ(change(NodeSetting::adminPassword, "classroom-3").text, "目前密碼不正確，無法變更");
  EXPECT_EQ(change(NodeSetting::adminPassword, "short", adminPassword).text,
            "保存失敗: 管理員密碼需至少 8 個字元");
  EXPECT_TRUE(change(NodeSetting::adminPassword, "classroom-3", adminPassword).accepted);
  EXPECT_TRUE(kioskConfig.verify("classroom-3"));
}

}  // namespace
}  // namespace orvessa::test

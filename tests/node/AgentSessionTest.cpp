// The service's side of a session agent, on the manual scheduler: what the agent is told (the
// whole state on arrival and after every change, the log lines), that the lock stays with the
// service whatever becomes of the agent, and that the person's requests are decided here: an
// unlock needs the right password, a protected setting the administrator password.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "control/ClassroomAuth.h"
#include "control/ClassroomContext.h"
#include "control/PreferenceKeys.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "guard/PasswordHasher.h"
#include "node/AgentSession.h"
#include "node/ProtectedSettingsEditor.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "runtime/ManualScheduler.h"
#include "support/MemoryPreferenceStore.h"
#include "support/RecordingSystemActions.h"

namespace {

using namespace orvessa;
using namespace std::chrono_literals;
using Kind = AgentControlMessage::Kind;

const std::string adminPassword = "correct-horse";

Bytes bodyOf(const AgentControlMessage& message) { return message.encoded(); }

struct AgentSessionTest : ::testing::Test {
  ManualScheduler scheduler;
  std::shared_ptr<SerialQueue> mainQueue = scheduler.makeQueue("main");
  std::shared_ptr<test::MemoryPreferenceStore> store = std::make_shared<test::MemoryPreferenceStore>();
  KioskConfig config{*store};
  // The service draws nothing itself; one screen stands for the agent's.
  HeadlessWindowSystem windows{{Screen{"agent", {0, 0, 1920, 1080}}}};
  HeadlessInputInterceptor interceptor{mainQueue};
  test::RecordingSystemActions systemActions;
  std::shared_ptr<KioskModeController> kiosk = KioskModeController::create({
      .mainQueue = mainQueue,
      .config = config,
      .windowSystem = windows,
      .interceptor = interceptor,
      .systemActions = systemActions,
  });
  std::shared_ptr<const ClassroomContext> classroom = std::make_shared<ClassroomContext>(
      std::vector<std::string>{"orvessa-studentd"}, store, scheduler.clock());
  std::vector<bool> relayModeCalls;
  std::vector<bool> startAtLoginCalls;
  std::vector<std::string> diagLines;
  ProtectedSettingsEditor editor{{
      .kioskConfig = config,
      .preferences = store,
      .classroom = classroom,
      .clock = scheduler.clock(),
      .setRelayMode = [this](bool enabled) { relayModeCalls.push_back(enabled); },
      .setRelayDualDisplay = nullptr,
      .setStartAtLogin = [this](bool enabled) -> std::optional<std::string> {
        startAtLoginCalls.push_back(enabled);
        return std::nullopt;
      },
      .log = [this](const std::string& line) { diagLines.push_back(line); },
  }};
  std::vector<AgentControlMessage> sent;

  std::shared_ptr<AgentSession> connectAgent(std::vector<std::string> logLines = {}) {
    auto session = AgentSession::create(
        {.mainQueue = mainQueue,
         .kiosk = kiosk,
         .settings = editor,
         .nodeFields = [] { return std::map<std::string, std::string>{{"node.deviceName", "PC-07"}}; },
         .recentLogLines = [logLines] { return logLines; },
         .send = [this](const AgentControlMessage& message) { sent.push_back(message); },
         .onWipeReport = nullptr,
         .log = [this](const std::string& line) { diagLines.push_back(line); }},
        "c1");
    session->start();
    scheduler.runUntilIdle();
    return session;
  }

  // A cheap hash keeps each check fast; the rules do not depend on the count.
  void storeAdminPassword() {
    store->writeText(PreferenceKeys::adminPasswordHash,
                     *PasswordHasher::makeHash(adminPassword, 1000));
  }

  void agentSends(AgentSession& session, const AgentControlMessage& message) {
    session.handle(bodyOf(message));
    scheduler.runUntilIdle();
  }

  std::vector<AgentControlMessage> sentOfKind(Kind kind) const {
    std::vector<AgentControlMessage> found;
    for (const auto& message : sent) {
      if (message.kind == kind) found.push_back(message);
    }
    return found;
  }
  const AgentControlMessage& lastState() const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->kind == Kind::state) return *it;
    }
    throw std::runtime_error("no state sent");
  }
};

TEST_F(AgentSessionTest, AnAdmittedAgentGetsTheWholeStateAndThenTheRecentLogLines) {
  auto session = connectAgent({"教師端已連線", "收到鎖定指令"});

  ASSERT_EQ(sent.size(), 3u);
  const AgentControlMessage& state = sent[0];
  EXPECT_EQ(state.kind, Kind::state);
  EXPECT_EQ(state.text("locked"), "false");
  EXPECT_EQ(state.text("unlockRequested"), "false");
  EXPECT_EQ(state.text("inputBlocked"), "false");
  EXPECT_EQ(state.text("node.deviceName"), "PC-07");
  EXPECT_TRUE(state.fields.contains("unlockHint"));
  EXPECT_TRUE(state.fields.contains("inputNotBlockedReason"));
  EXPECT_EQ(sent[1].kind, Kind::logLine);
  EXPECT_EQ(sent[1].text("line"), "教師端已連線");
  EXPECT_EQ(sent[2].text("line"), "收到鎖定指令");

  session->logLine("新的一行");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].text("line"), "新的一行");
}

TEST_F(AgentSessionTest, ALockAndTheNodesChangesInOneTurnReachTheAgentAsOneState) {
  auto session = connectAgent();
  sent.clear();

  kiosk->enterKiosk();
  session->stateChanged();
  session->stateChanged();
  scheduler.runUntilIdle();

  const auto states = sentOfKind(Kind::state);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].flag("locked"));
  EXPECT_TRUE(states[0].flag("inputBlocked"));
}

TEST_F(AgentSessionTest, TheLockOutlivesItsAgentAndTheNextAgentIsToldAtOnce) {
  auto first = connectAgent();
  kiosk->enterKiosk();
  scheduler.runUntilIdle();

  // The agent is killed: its link is lost and the session goes.
  first->stop();
  first.reset();
  scheduler.advance(5s);
  EXPECT_TRUE(kiosk->isLocked());
  EXPECT_TRUE(config.isLockPersisted());

  sent.clear();
  auto second = connectAgent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].kind, Kind::state);
  EXPECT_TRUE(sent[0].flag("locked"));
}

TEST_F(AgentSessionTest, AStoppedSessionSendsNothingMore) {
  auto session = connectAgent();
  session->stop();
  sent.clear();
  kiosk->enterKiosk();
  session->logLine("line");
  scheduler.runUntilIdle();
  EXPECT_TRUE(sent.empty());
}

TEST_F(AgentSessionTest, AnUnlockNeedsTheRightPasswordAndEachAttemptIsAnsweredByAState) {
  storeAdminPassword();
  auto session = connectAgent();
  kiosk->enterKiosk();
  scheduler.runUntilIdle();

  agentSends(*session, AgentControlMessage(Kind::emergencyUnlock));
  EXPECT_TRUE(lastState().flag("unlockRequested"));

  sent.clear();
  agentSends(*session, AgentControlMessage(Kind::submitUnlock, {{"password", "guess-1234"}}));
  ASSERT_EQ(sentOfKind(Kind::state).size(), 1u);
  EXPECT_TRUE(lastState().flag("locked"));
  EXPECT_FALSE(lastState().flag("unlockRequested"));
  EXPECT_TRUE(kiosk->isLocked());

  agentSends(*session, AgentControlMessage(Kind::emergencyUnlock));
  agentSends(*session, AgentControlMessage(Kind::submitUnlock, {{"password", adminPassword}}));
  EXPECT_FALSE(lastState().flag("locked"));
  EXPECT_FALSE(kiosk->isLocked());
  EXPECT_FALSE(config.isLockPersisted());
  // The password never reaches the log.
  for (const auto& line : diagLines) EXPECT_EQ(line.find(adminPassword), std::string::npos) << line;
}

TEST_F(AgentSessionTest, MessagesOnlyTheServiceSendsAndUnreadableOnesAreIgnored) {
  auto session = connectAgent();
  kiosk->enterKiosk();
  scheduler.runUntilIdle();
  sent.clear();

  AgentControlMessage forged(Kind::state);
  forged.setFlag("locked", false);
  agentSends(*session, forged);
  const char garbage[] = "{\"kind\":";
  session->handle(ByteView(reinterpret_cast<const std::uint8_t*>(garbage), sizeof garbage - 1));
  scheduler.runUntilIdle();

  EXPECT_TRUE(kiosk->isLocked());
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(diagLines.size(), 2u);
}

// One request to change a protected setting, with or without the administrator password.
struct SettingCase {
  std::string name;
  std::string setting;
  std::string value;
  std::optional<std::string> password;  // none: the field is absent
  bool accepted;
  std::string text;
  // The setting as it stands after the request.
  std::function<std::string(AgentSessionTest&)> read;
  std::string expected;
};

void PrintTo(const SettingCase& row, std::ostream* out) { *out << row.name; }

std::string relayCalls(AgentSessionTest& test) {
  std::string calls;
  for (bool call : test.relayModeCalls) calls += call ? "on;" : "off;";
  return calls;
}
std::string loginCalls(AgentSessionTest& test) {
  std::string calls;
  for (bool call : test.startAtLoginCalls) calls += call ? "on;" : "off;";
  return calls;
}
std::string pin(AgentSessionTest& test) {
  return ClassroomAuth::classroomPIN(*test.classroom).value_or("(none)");
}
std::string tls(AgentSessionTest& test) {
  return ClassroomAuth::isTLSEnabled(*test.classroom) ? "on" : "off";
}

struct AgentSettingChangeTest : AgentSessionTest, ::testing::WithParamInterface<SettingCase> {};

TEST_P(AgentSettingChangeTest, AProtectedSettingChangesOnlyWithTheAdministratorPassword) {
  const SettingCase& row = GetParam();
  storeAdminPassword();
  ClassroomAuth::setClassroomPIN("123456", *classroom);
  ClassroomAuth::setTLSEnabled(true, *classroom);
  auto session = connectAgent();
  sent.clear();

  AgentControlMessage request(Kind::changeSetting,
                              {{"request", "r7"}, {"setting", row.setting}, {"value", row.value}});
  if (row.password) request.fields["adminPassword"] = *row.password;
  agentSends(*session, request);

  const auto results = sentOfKind(Kind::settingResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text("request"), "r7");
  EXPECT_EQ(results[0].flag("accepted"), row.accepted);
  EXPECT_EQ(results[0].text("text"), row.text);
  EXPECT_EQ(row.read(*this), row.expected);
  // The window learns the setting in force from the next state.
  EXPECT_EQ(sentOfKind(Kind::state).size(), 1u);
}

const std::string wrong = "not-the-password";

INSTANTIATE_TEST_SUITE_P(
    Requests, AgentSettingChangeTest,
    ::testing::Values(
        SettingCase{"RelayWithout", "relayMode", "true", std::nullopt, false,
                    "⚠️ 未輸入管理員密碼，中繼節點模式未變更", relayCalls, ""},
        SettingCase{"RelayWrong", "relayMode", "true", wrong, false,
                    "⚠️ 管理員密碼不正確，中繼節點模式未變更", relayCalls, ""},
        SettingCase{"RelayRight", "relayMode", "true", adminPassword, true, "", relayCalls, "on;"},
        SettingCase{"PINWithout", "classroomPIN", "", std::nullopt, false,
                    "⚠️ 未輸入管理員密碼，教室 PIN未變更", pin, "123456"},
        SettingCase{"PINWrong", "classroomPIN", "999999", wrong, false,
                    "⚠️ 管理員密碼不正確，教室 PIN未變更", pin, "123456"},
        SettingCase{"PINRight", "classroomPIN", " 24680135 ", adminPassword, true,
                    "✓ 已套用教室 PIN（重啟 App 或重新連線生效）", pin, "24680135"},
        SettingCase{"PINClearedRight", "classroomPIN", "", adminPassword, true, "✓ 已清除教室 PIN",
                    pin, "(none)"},
        SettingCase{"TLSWithout", "tls", "false", std::nullopt, false,
                    "⚠️ 未輸入管理員密碼，TLS 加密未變更", tls, "on"},
        SettingCase{"TLSWrong", "tls", "false", wrong, false,
                    "⚠️ 管理員密碼不正確，TLS 加密未變更", tls, "on"},
        SettingCase{"TLSRight", "tls", "false", adminPassword, true, "✓ 已關閉 TLS 加密", tls, "off"},
        SettingCase{"LoginWithout", "startAtLogin", "false", std::nullopt, false,
                    "⚠️ 未輸入管理員密碼，登入時自動啟動未變更", loginCalls, ""},
        SettingCase{"LoginWrong", "startAtLogin", "false", wrong, false,
                    "⚠️ 管理員密碼不正確，登入時自動啟動未變更", loginCalls, ""},
        SettingCase{"LoginRight", "startAtLogin", "false", adminPassword, true, "", loginCalls,
                    "off;"},
        SettingCase{"GroupOutOfRange", "multicastGroup", "10.0.0.1", adminPassword, false,
                    "⚠️ 請輸入有效 IPv4 組播位址（224.x.x.x – 239.x.x.x）",
                    [](AgentSessionTest& test) {
                      return test.store->readText(PreferenceKeys::multicastGroup).value_or("");
                    },
                    ""},
        SettingCase{"FlagNotAFlag", "relayMode", "yes", adminPassword, false,
                    "⚠️ 設定值無效，中繼節點模式未變更", relayCalls, ""},
        SettingCase{"UnknownSetting", "lockPersisted", "false", adminPassword, false,
                    "⚠️ 不明的設定，未變更", relayCalls, ""}),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return info.param.name; });

TEST_F(AgentSessionTest, WithoutAStoredAdministratorPasswordAnyoneMayChangeASetting) {
  auto session = connectAgent();
  agentSends(*session, AgentControlMessage(Kind::changeSetting,
                                           {{"request", "1"}, {"setting", "relayMode"},
                                            {"value", "true"}}));
  ASSERT_EQ(sentOfKind(Kind::settingResult).size(), 1u);
  EXPECT_TRUE(sentOfKind(Kind::settingResult)[0].flag("accepted"));
  EXPECT_EQ(relayModeCalls, std::vector<bool>{true});
}

TEST_F(AgentSessionTest, WrongAdministratorPasswordsPauseTheChecksAsAtTheLock) {
  storeAdminPassword();
  auto session = connectAgent();
  const auto tryRelay = [&](const std::string& password) {
    sent.clear();
    agentSends(*session, AgentControlMessage(Kind::changeSetting, {{"request", "1"},
                                                                   {"setting", "relayMode"},
                                                                   {"value", "true"},
                                                                   {"adminPassword", password}}));
    return sentOfKind(Kind::settingResult).at(0);
  };
  for (int attempt = 0; attempt < KioskModeController::freeUnlockAttempts; ++attempt) {
    EXPECT_FALSE(tryRelay(wrong).flag("accepted"));
  }
  // Even the right password is not looked at during the pause.
  const AgentControlMessage paused = tryRelay(adminPassword);
  EXPECT_FALSE(paused.flag("accepted"));
  EXPECT_EQ(paused.text("text"), "⚠️ 管理員密碼錯誤次數過多，請稍後再試，中繼節點模式未變更");
  EXPECT_TRUE(relayModeCalls.empty());

  scheduler.advance(KioskModeController::firstUnlockPause);
  EXPECT_TRUE(tryRelay(adminPassword).flag("accepted"));
  EXPECT_EQ(relayModeCalls, std::vector<bool>{true});
}

TEST_F(AgentSessionTest, TheAdministratorPasswordChangesOnlyWithTheOldOne) {
  storeAdminPassword();
  auto session = connectAgent();
  const auto change = [&](std::map<std::string, std::string> fields) {
    sent.clear();
    fields["request"] = "p";
    fields["setting"] = "adminPassword";
    agentSends(*session, AgentControlMessage(Kind::changeSetting, std::move(fields)));
    return sentOfKind(Kind::settingResult).at(0);
  };

  EXPECT_EQ(change({{"value", "new-password-1"}}).text("text"), "目前密碼不正確，無法變更");
  EXPECT_EQ(change({{"value", "new-password-1"}, {"adminPassword", wrong}}).text("text"),
            "目前密碼不正確，無法變更");
  EXPECT_TRUE(config.verify(adminPassword));

  const AgentControlMessage done =
      change({{"value", "new-password-1"}, {"adminPassword", adminPassword}});
  EXPECT_TRUE(done.flag("accepted"));
  EXPECT_EQ(done.text("text"), "✓ 密碼已變更（雜湊儲存，僅用於本地緊急解鎖）");
  EXPECT_TRUE(config.verify("new-password-1"));
}

}  // namespace

// The service's side of a session agent, on the manual scheduler: what the agent is told (the
// whole state on arrival and after every change, the log lines), that the lock stays with the
// service whatever becomes of the agent, and that the person's requests are decided here: an
// unlock needs the right password, a settings change goes to the node of the service (whose
// rules LocalNodeViewTest proves), and quitting the agent needs the administrator password.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "control/PreferenceKeys.h"
#include "guard/AdminPasswordCheck.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "guard/PasswordHasher.h"
#include "node/AgentSession.h"
#include "node/NodeView.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "runtime/ManualScheduler.h"
#include "support/MemoryPreferenceStore.h"
#include "support/RecordingSystemActions.h"

namespace {

using namespace orvessa;
using namespace std::chrono_literals;
using Kind = AgentControlMessage::Kind;

// The administrator password the tests store as a hash and type in; tests that check diagnostics
// scan every log line for it, so it must not occur inside any other text used here, such as
// "guess-1234".
const std::string adminPassword = "correct-horse";

// The wire form of a message as an agent would send it; handle() takes these bytes, so every
// request in these tests goes through decoding as a real agent's would.
Bytes bodyOf(const AgentControlMessage& message) { return message.encoded(); }

// The service's node as far as a session sees it: it records each settings change and answers
// as told.
class RecordingNode final : public NodeView {
 public:
  // The node's own state is left empty; the one node field the tests check, node.deviceName, comes
  // from the nodeFields callback in connectAgent.
  NodeState state() const override { return {}; }
  // Always empty here; the recent lines a test expects are passed to connectAgent instead.
  const std::deque<std::string>& logLines() const override { return lines_; }
  std::optional<std::string> classroomPIN() const override { return std::nullopt; }
  void perform(NodeRequest) override {}
  // Records the change, then answers at once with whatever `answer` holds at that moment, so a
  // test sets `answer` before the agent sends its request.
  void changeSetting(SettingChange change,
                     std::function<void(const SettingChangeAnswer&)> answered) override {
    changes.push_back(std::move(change));
    answered(answer);
  }

  std::vector<SettingChange> changes;
  // Accepted with no text unless a test replaces it, as the settings test does with a refusal.
  SettingChangeAnswer answer{true, {}};

 private:
  std::deque<std::string> lines_;
};

// Wires a real KioskModeController over headless window and input fakes, all on one queue of the
// manual scheduler, so nothing queued runs until a test calls runUntilIdle or advance.
struct AgentSessionTest : ::testing::Test {
  ManualScheduler scheduler;
  std::shared_ptr<SerialQueue> mainQueue = scheduler.makeQueue("main");
  // The one store behind KioskConfig, so a hash written by storeAdminPassword is what the kiosk
  // and passwordCheck both read through config.
  std::shared_ptr<test::MemoryPreferenceStore> store = std::make_shared<test::MemoryPreferenceStore>();
  KioskConfig config{*store};
  // The service draws nothing itself; one screen stands for the agent's.
  HeadlessWindowSystem windows{{Screen{"agent", {0, 0, 1920, 1080}}}};
  HeadlessInputInterceptor interceptor{mainQueue};
  test::RecordingSystemActions systemActions;
  // Members are built in declaration order, and create() is given config, windows, interceptor and
  // systemActions, so those are declared above kiosk; moving them below would hand it unbuilt
  // objects.
  std::shared_ptr<KioskModeController> kiosk = KioskModeController::create({
      .mainQueue = mainQueue,
      .config = config,
      .windowSystem = windows,
      .interceptor = interceptor,
      .systemActions = systemActions,
  });
  RecordingNode node;
  // Uses the scheduler's clock, which is why advancing the manual clock can end a pause on wrong
  // passwords.
  AdminPasswordCheck passwordCheck{config, scheduler.clock()};
  // Every line the session writes to its diagnostic log; tests count these and scan them for the
  // password.
  std::vector<std::string> diagLines;
  // Every message the session sends to its agent, in order; tests clear it to look only at what a
  // later step causes.
  std::vector<AgentControlMessage> sent;

  // Creates session "c1", starts it and drains the queue, so its arrival messages are already in
  // `sent` when this returns. logLines is captured by value, so recentLogLines returns the same
  // list on every call.
  std::shared_ptr<AgentSession> connectAgent(std::vector<std::string> logLines = {}) {
    auto session = AgentSession::create(
        {.mainQueue = mainQueue,
         .kiosk = kiosk,
         .settings = node,
         .nodeFields = [] { return std::map<std::string, std::string>{{"node.deviceName", "PC-07"}}; },
         .recentLogLines = [logLines] { return logLines; },
         .send = [this](const AgentControlMessage& message) { sent.push_back(message); },
         .onWipeReport = nullptr,
         .log = [this](const std::string& line) { diagLines.push_back(line); },
         .adminPassword = passwordCheck},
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

  // Delivers the encoded message and then drains the queue, so any answer the session queued is in
  // `sent` when this returns.
  void agentSends(AgentSession& session, const AgentControlMessage& message) {
    session.handle(bodyOf(message));
    scheduler.runUntilIdle();
  }

  // Keeps `sent` order, so index 0 is the earliest message of that kind.
  std::vector<AgentControlMessage> sentOfKind(Kind kind) const {
    std::vector<AgentControlMessage> found;
    for (const auto& message : sent) {
      if (message.kind == kind) found.push_back(message);
    }
    return found;
  }
  // Searches from the newest message back; throws when no state was sent, which fails the calling
  // test instead of reading past the vector.
  const AgentControlMessage& lastState() const {
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
      if (it->kind == Kind::state) return *it;
    }
    throw std::runtime_error("no state sent");
  }
};

// Two recent lines give three messages: one whole state first, then each line as its own logLine
// in the given order.
TEST_F(AgentSessionTest, AnAdmittedAgentGetsTheWholeStateAndThenTheRecentLogLines) {
  auto session = connectAgent({"教師端已連線", "收到鎖定指令"});

  ASSERT_EQ(sent.size(), 3u);
  const AgentControlMessage& state = sent[0];
  EXPECT_EQ(state.kind, Kind::state);
  // A fresh fixture has nothing locked, so each flag reads as the text "false".
  EXPECT_EQ(state.text("locked"), "false");
  EXPECT_EQ(state.text("unlockRequested"), "false");
  EXPECT_EQ(state.text("inputBlocked"), "false");
  EXPECT_EQ(state.text("node.deviceName"), "PC-07");
  // Only the presence of these keys is checked, not their text.
  EXPECT_TRUE(state.fields.contains("unlockHint"));
  EXPECT_TRUE(state.fields.contains("inputNotBlockedReason"));
  EXPECT_EQ(sent[1].kind, Kind::logLine);
  EXPECT_EQ(sent[1].text("line"), "教師端已連線");
  EXPECT_EQ(sent[2].text("line"), "收到鎖定指令");

  // logLine is sent without a drain: `sent` grows to 4 at once.
  session->logLine("新的一行");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3].text("line"), "新的一行");
}

TEST_F(AgentSessionTest, ALockAndTheNodesChangesInOneTurnReachTheAgentAsOneState) {
  auto session = connectAgent();
  // Drops the arrival messages so only the states caused below are counted.
  sent.clear();

  kiosk->enterKiosk();
  // The lock and both notices come before the queue runs, so after the drain exactly one state
  // goes out carrying the lock; two or three states here would mean each change is sent on its
  // own.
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
  // Five seconds pass with no agent connected; both the kiosk's lock and its persisted flag must
  // still hold.
  scheduler.advance(5s);
  EXPECT_TRUE(kiosk->isLocked());
  EXPECT_TRUE(config.isLockPersisted());

  sent.clear();
  // The new session's arrival state already reports the lock, with no stateChanged call needed.
  auto second = connectAgent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].kind, Kind::state);
  EXPECT_TRUE(sent[0].flag("locked"));
}

TEST_F(AgentSessionTest, AStoppedSessionSendsNothingMore) {
  auto session = connectAgent();
  // After stop(), neither a lock change nor a log line reaches `sent`, even once the queue has
  // drained.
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

  // emergencyUnlock only asks for the password prompt: the next state sets unlockRequested while
  // the lock stays.
  agentSends(*session, AgentControlMessage(Kind::emergencyUnlock));
  EXPECT_TRUE(lastState().flag("unlockRequested"));

  sent.clear();
  // A wrong password is answered by exactly one state: still locked, with unlockRequested cleared,
  // so the agent must ask again before the next attempt.
  agentSends(*session, AgentControlMessage(Kind::submitUnlock, {{"password", "guess-1234"}}));
  ASSERT_EQ(sentOfKind(Kind::state).size(), 1u);
  EXPECT_TRUE(lastState().flag("locked"));
  EXPECT_FALSE(lastState().flag("unlockRequested"));
  EXPECT_TRUE(kiosk->isLocked());

  agentSends(*session, AgentControlMessage(Kind::emergencyUnlock));
  // The right password unlocks and also clears the persisted lock, so a restart would not lock
  // again.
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

  // State is a kind only the service sends; coming from the agent it is dropped and the lock
  // stays.
  AgentControlMessage forged(Kind::state);
  forged.setFlag("locked", false);
  agentSends(*session, forged);
  const char garbage[] = "{\"kind\":";
  // sizeof minus one leaves the terminating NUL out, so only the truncated JSON text is handed
  // over.
  session->handle(ByteView(reinterpret_cast<const std::uint8_t*>(garbage), sizeof garbage - 1));
  scheduler.runUntilIdle();

  EXPECT_TRUE(kiosk->isLocked());
  EXPECT_TRUE(sent.empty());
  // Each of the two ignored messages leaves exactly one diagnostic line and sends no reply.
  EXPECT_EQ(diagLines.size(), 2u);
}

TEST_F(AgentSessionTest, ASettingsChangeIsTheNodesToDecideAndItsAnswerGoesBackNumbered) {
  auto session = connectAgent();
  // Set before sending, so both requests get this refusal, whose text must come back unchanged.
  node.answer = {false, "⚠️ 管理員密碼不正確，中繼節點模式未變更"};
  sent.clear();
  agentSends(*session, AgentControlMessage(Kind::changeSetting, {{"request", "r7"},
                                                                  {"setting", "relayMode"},
                                                                  {"value", "true"},
                                                                  {"adminPassword", "guess-1234"}}));
  // Without the field, no password was typed: not the same as an empty one.
  agentSends(*session, AgentControlMessage(Kind::changeSetting,
                                           {{"request", "r8"}, {"setting", "tls"}, {"value", "false"}}));

  // Both changes reach the node: the setting name mapped to NodeSetting, the value as text, and
  // the password as sent or nullopt when the field was absent.
  ASSERT_EQ(node.changes.size(), 2u);
  EXPECT_EQ(node.changes[0].setting, NodeSetting::relayMode);
  EXPECT_EQ(node.changes[0].value, "true");
  EXPECT_EQ(node.changes[0].adminPassword, "guess-1234");
  EXPECT_EQ(node.changes[1].setting, NodeSetting::tls);
  EXPECT_EQ(node.changes[1].adminPassword, std::nullopt);
  const auto results = sentOfKind(Kind::settingResult);
  ASSERT_EQ(results.size(), 2u);
  // Each answer carries the agent's request ID back so the agent can match it to what it asked.
  EXPECT_EQ(results[0].text("request"), "r7");
  EXPECT_FALSE(results[0].flag("accepted"));
  EXPECT_EQ(results[0].text("text"), "⚠️ 管理員密碼不正確，中繼節點模式未變更");
  EXPECT_EQ(results[1].text("request"), "r8");
  // The window learns the setting in force from the state that follows each answer.
  EXPECT_EQ(sentOfKind(Kind::state).size(), 2u);
  // The last message is a state, so one follows the second answer too.
  EXPECT_EQ(sent.back().kind, Kind::state);
}

TEST_F(AgentSessionTest, AnUnknownSettingIsRefusedWithoutReachingTheNode) {
  auto session = connectAgent();
  sent.clear();
  // lockPersisted is not a setting the agent may change: even with the right password the session
  // refuses it with its own text, and the node's change list stays empty.
  agentSends(*session, AgentControlMessage(Kind::changeSetting, {{"request", "9"},
                                                                  {"setting", "lockPersisted"},
                                                                  {"value", "false"},
                                                                  {"adminPassword", adminPassword}}));
  EXPECT_TRUE(node.changes.empty());
  const auto results = sentOfKind(Kind::settingResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text("request"), "9");
  EXPECT_FALSE(results[0].flag("accepted"));
  EXPECT_EQ(results[0].text("text"), "⚠️ 不明的設定，未變更");
}

// The agent asks to quit: whether a password is stored, and the one the person typed (none:
// the field is absent).
struct QuitCase {
  std::string name;
  bool stored;
  // nullopt means the request carries no adminPassword field at all.
  std::optional<std::string> typed;
  bool accepted;
  // The quitResult text expected; empty for the accepted rows.
  std::string text;
};

// Makes gtest print the row's name instead of its bytes in failure messages.
void PrintTo(const QuitCase& row, std::ostream* out) { *out << row.name; }

// Reuses AgentSessionTest's whole wiring, with one QuitCase per instance.
struct AgentQuitTest : AgentSessionTest, ::testing::WithParamInterface<QuitCase> {};

TEST_P(AgentQuitTest, QuittingTheAgentNeedsTheAdministratorPasswordWhenOneIsStored) {
  const QuitCase& row = GetParam();
  if (row.stored) storeAdminPassword();
  auto session = connectAgent();
  kiosk->enterKiosk();
  scheduler.runUntilIdle();
  sent.clear();

  AgentControlMessage request(Kind::quitRequest, {{"request", "q1"}});
  // Only rows with a typed password add the field, so "Missing" sends no adminPassword key at all.
  if (row.typed) request.fields["adminPassword"] = *row.typed;
  agentSends(*session, request);

  const auto results = sentOfKind(Kind::quitResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].text("request"), "q1");
  EXPECT_EQ(results[0].flag("accepted"), row.accepted);
  EXPECT_EQ(results[0].text("text"), row.text);
  // Whatever the answer, the lock is the service's and stays.
  EXPECT_TRUE(kiosk->isLocked());
  for (const auto& line : diagLines) EXPECT_EQ(line.find(adminPassword), std::string::npos) << line;
}

// With no password stored any quit is accepted, even without one; with one stored, only the right
// password is accepted, and wrong and missing are refused with different texts. The last lambda
// names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Requests, AgentQuitTest,
    ::testing::Values(QuitCase{"NoneStored", false, std::nullopt, true, ""},
                      QuitCase{"Right", true, adminPassword, true, ""},
                      QuitCase{"Wrong", true, "guess-1234", false, "管理員密碼不正確，請再試一次。"},
                      QuitCase{"Missing", true, std::nullopt, false, "未輸入管理員密碼。"}),
    [](const ::testing::TestParamInfo<QuitCase>& info) { return info.param.name; });

TEST_F(AgentSessionTest, WrongQuitPasswordsPauseTheChecksAsAtTheLock) {
  storeAdminPassword();
  auto session = connectAgent();
  // Each call clears `sent` first, so at(0) is the answer to this request; at() throws if none
  // came.
  const auto quit = [&](const std::string& password) {
    sent.clear();
    agentSends(*session, AgentControlMessage(Kind::quitRequest,
                                             {{"request", "q"}, {"adminPassword", password}}));
    return sentOfKind(Kind::quitResult).at(0);
  };
  // freeUnlockAttempts wrong passwords are refused as wrong; quit attempts are counted like unlock
  // attempts.
  for (int attempt = 0; attempt < KioskModeController::freeUnlockAttempts; ++attempt) {
    EXPECT_FALSE(quit("guess-1234").flag("accepted"));
  }
  // Once the free attempts are spent, even the right password is refused with the too-many text.
  const AgentControlMessage paused = quit(adminPassword);
  EXPECT_FALSE(paused.flag("accepted"));
  EXPECT_EQ(paused.text("text"), "管理員密碼錯誤次數過多，請稍後再試。");

  // After firstUnlockPause on the manual clock the right password is accepted again.
  scheduler.advance(KioskModeController::firstUnlockPause);
  EXPECT_TRUE(quit(adminPassword).flag("accepted"));
}

}  // namespace

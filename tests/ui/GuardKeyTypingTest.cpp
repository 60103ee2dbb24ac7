// A session agent's lock screen typed through the input guard: the service forwards the guard's
// key events, the agent turns them into the unlock panel's keys with the session's keymap, and one
// panel takes them. The real lock view on Qt's offscreen platform, the service's side recorded.

#include <QApplication>
#include <QLineEdit>
#include <linux/input-event-codes.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node/GuardKeyForwarder.h"
#include "node/RemoteLockModel.h"
#include "platform/linux/GuardKeyTyping.h"
#include "ui/KioskLockView.h"
#include "ui/StudioFixture.h"
#include "ui/UnlockPanelKeys.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

using Keys = std::vector<std::pair<unsigned short, int>>;

class GuardKeyTypingTest : public ::testing::Test {
 protected:
  GuardKeyTypingTest() {
    for (auto& view : views) {
      view = std::make_unique<KioskLockView>(model, nullptr);
      view->resize(KioskLockView::minimumWidth, KioskLockView::minimumHeight);
      view->show();
      panels.add(view.get());
    }
  }

  void state(bool locked, bool unlockRequested) {
    AgentControlMessage message(AgentControlMessage::Kind::state);
    message.setFlag("locked", locked);
    message.setFlag("unlockRequested", unlockRequested);
    message.setFlag("inputBlocked", locked);
    model->applyState(message);
    QApplication::processEvents();
  }
  // As the agent's channel hands them over: each as the service sent it.
  void forward(const Keys& keys) {
    for (const auto& [code, value] : keys) {
      auto message = AgentControlMessage::decode(
          GuardKeyForwarder::message({.code = code, .value = value}).encoded());
      ASSERT_TRUE(message);
      auto key = GuardKeyForwarder::keyOf(*message);
      ASSERT_TRUE(key);
      typing.keyEvent(key->code, key->value);
    }
    QApplication::processEvents();
  }
  QString field(std::size_t view) {
    return views[view]->findChild<QLineEdit*>("unlockPassword")->text();
  }
  std::vector<AgentControlMessage> submitted() const {
    std::vector<AgentControlMessage> found;
    for (const auto& message : sent) {
      if (message.kind == AgentControlMessage::Kind::submitUnlock) found.push_back(message);
    }
    return found;
  }

  QApplication& application = offscreenApplication();
  std::vector<AgentControlMessage> sent;
  std::shared_ptr<RemoteLockModel> model =
      std::make_shared<RemoteLockModel>([this](const AgentControlMessage& message) {
        sent.push_back(message);
        return true;
      });
  std::string layout = "us";
  std::vector<std::string> logs;
  // Two screens, two lock windows.
  std::unique_ptr<KioskLockView> views[2];
  UnlockPanelKeys panels;
  GuardKeyTyping typing{
      model,
      [this](std::string& error) { return EvdevKeyTranslator::forNames(layout, "", "", error); },
      [this](const LockScreenKey& key) { panels.type(key); },
      [this](const std::string& line) { logs.push_back(line); }};
};

// The hotkey that opened the panel (Super+Shift+U, released after the panel opened), then the
// password; Enter submits it.
TEST_F(GuardKeyTypingTest, ThePasswordTypedOnTheGuardsKeysIsSubmittedWithTheSessionsLayout) {
  struct Case {
    const char* name;
    const char* layout;
    Keys keys;
    const char* password;
  };
  const std::vector<Case> cases = {
      {"US: Shift, digits, punctuation, a typo taken back", "us",
       {{KEY_LEFTSHIFT, 1}, {KEY_P, 1}, {KEY_P, 0}, {KEY_LEFTSHIFT, 0}, {KEY_A, 1}, {KEY_A, 0},
        {KEY_MINUS, 1}, {KEY_1, 1}, {KEY_X, 1}, {KEY_BACKSPACE, 1}, {KEY_LEFTSHIFT, 1}, {KEY_1, 1},
        {KEY_LEFTSHIFT, 0}, {KEY_SPACE, 1}, {KEY_Z, 1}, {KEY_Z, 2}},
       "Pa-1! zz"},
      // The same keys on AZERTY: Q's key types a, A's types q, 1's types & (1 with Shift), and
      // AltGr types what the layout puts on its third level.
      {"AZERTY", "fr",
       {{KEY_Q, 1}, {KEY_Q, 0}, {KEY_A, 1}, {KEY_1, 1}, {KEY_LEFTSHIFT, 1}, {KEY_1, 1},
        {KEY_W, 1}, {KEY_LEFTSHIFT, 0}, {KEY_RIGHTALT, 1}, {KEY_0, 1}, {KEY_RIGHTALT, 0}},
       "aq&1Z@"},
      // Shortcuts type nothing into the panel.
      {"Ctrl and Alt shortcuts", "us",
       {{KEY_K, 1}, {KEY_LEFTCTRL, 1}, {KEY_V, 1}, {KEY_LEFTCTRL, 0}, {KEY_LEFTALT, 1},
        {KEY_TAB, 1}, {KEY_LEFTALT, 0}, {KEY_K, 1}},
       "kk"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    layout = testCase.layout;
    sent.clear();
    state(false, false);
    state(true, false);
    forward({{KEY_LEFTMETA, 1}, {KEY_LEFTSHIFT, 1}, {KEY_U, 1}});
    state(true, true);
    forward({{KEY_U, 0}, {KEY_LEFTSHIFT, 0}, {KEY_LEFTMETA, 0}});
    forward(testCase.keys);
    EXPECT_EQ(field(0).toStdString() + field(1).toStdString(), testCase.password);
    forward({{KEY_ENTER, 1}, {KEY_ENTER, 0}});
    // One panel, one submit, however many screens.
    ASSERT_EQ(submitted().size(), 1u);
    EXPECT_EQ(submitted()[0].text("password"), testCase.password);
    EXPECT_TRUE(field(0).isEmpty());
    EXPECT_TRUE(field(1).isEmpty());
  }
  EXPECT_TRUE(logs.empty());
}

TEST_F(GuardKeyTypingTest, EscapeEmptiesThePanel) {
  state(true, true);
  forward({{KEY_A, 1}, {KEY_B, 1}, {KEY_ESC, 1}, {KEY_C, 1}});
  EXPECT_EQ(field(0).toStdString() + field(1).toStdString(), "c");
  EXPECT_TRUE(submitted().empty());
}

// Keys reach a panel only while the service has the unlock window open.
TEST_F(GuardKeyTypingTest, NothingIsTypedWhileThePanelIsClosed) {
  const Keys password = {{KEY_S, 1}, {KEY_E, 1}, {KEY_ENTER, 1}};
  state(false, false);
  forward(password);
  state(true, false);
  forward(password);
  EXPECT_TRUE(field(0).isEmpty());
  EXPECT_TRUE(field(1).isEmpty());
  EXPECT_TRUE(sent.empty());

  // A panel that closed (a wrong password, the time out) takes nothing more.
  state(true, true);
  forward({{KEY_S, 1}});
  state(true, false);
  forward({{KEY_E, 1}, {KEY_ENTER, 1}});
  EXPECT_TRUE(submitted().empty());
}

// The session's keymap could not be read: the lock still stands, and the log says why no text
// comes; a layout the next lock reads is used from then on.
TEST_F(GuardKeyTypingTest, EachLockReadsTheKeymapAgain) {
  layout = "no-such-layout";
  state(true, true);
  forward({{KEY_A, 1}, {KEY_ENTER, 1}});
  EXPECT_TRUE(submitted().empty());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("no-such-layout"), std::string::npos) << logs[0];

  state(false, false);
  layout = "fr";
  state(true, true);
  forward({{KEY_Q, 1}, {KEY_ENTER, 1}});
  ASSERT_EQ(submitted().size(), 1u);
  EXPECT_EQ(submitted()[0].text("password"), "a");
}

}  // namespace

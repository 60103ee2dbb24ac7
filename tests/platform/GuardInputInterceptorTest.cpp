// The lock's input blocking through the input guard: a guard on its own thread, on the fake
// device layer, served over a real Unix socket in a temporary folder, with this test's uid as
// the user it serves. The interceptor runs on the manual scheduler's main queue.

#include "platform/linux/GuardInputInterceptor.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "control/PreferenceKeys.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "guard/PasswordHasher.h"
#include "inputguard/FakeInputDeviceLayer.h"
#include "inputguard/GuardOnThread.h"
#include "node/FakePeerLink.h"
#include "node/GuardKeyForwarder.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "platform/linux/LayeredInputInterceptor.h"
#include "runtime/ManualScheduler.h"
#include "support/MemoryPreferenceStore.h"
#include "support/RecordingSystemActions.h"
#include "support/TempDir.h"

namespace orvessa {
namespace {

using namespace std::chrono_literals;
using test::FakeInputDeviceLayer;
using Edit = EvdevKeyTranslator::Translation::Edit;

constexpr const char* keyboard = "/dev/input/event0";

class GuardInputInterceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devices.add(keyboard, "AT keyboard", FakeInputDeviceLayer::keyboard());
    devices.add("/dev/input/event1", "Power Button", FakeInputDeviceLayer::powerButton());
    interceptor.onEmergencyUnlockRequested = [this] { ++hotkeys; };
    interceptor.onKey = [this](const EvdevKeyTranslator::Translation& key) {
      switch (key.edit) {
        case Edit::enter: typed += "<enter>"; break;
        case Edit::backspace: typed += "<backspace>"; break;
        case Edit::escape: typed += "<escape>"; break;
        case Edit::none: typed += key.text; break;
      }
    };
  }
  void TearDown() override {
    interceptor.uninstall();
    stopGuard();
  }

  void startGuard(uid_t served = ::geteuid()) { guard.start(devices, socketPath, served); }
  void stopGuard() { guard.stop(); }

  // Runs the main queue's timers in real time, a few seconds at most, until `condition` holds:
  // the guard answers from its own thread.
  template <typename Condition>
  bool eventually(Condition condition, std::chrono::milliseconds step = 20ms) {
    for (int i = 0; i < 300; ++i) {
      scheduler.advance(step);
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void press(std::initializer_list<std::pair<unsigned short, int>> keys) {
    for (const auto& [code, value] : keys) devices.press(keyboard, code, value);
  }

  test::TempDir folder;
  std::string socketPath = (folder / "input-guard.sock").string();
  FakeInputDeviceLayer devices;
  test::GuardOnThread guard;
  ManualScheduler scheduler;
  std::shared_ptr<SerialQueue> mainQueue = scheduler.makeQueue("main");
  std::string layout = "us";
  std::string variant;
  std::vector<std::string> logs;
  GuardInputInterceptor interceptor{
      mainQueue, socketPath,
      [this](std::string& error) { return EvdevKeyTranslator::forNames(layout, variant, "", error); },
      [this](const std::string& line) { logs.push_back(line); }};
  int hotkeys = 0;
  std::string typed;
};

struct KeyCase {
  const char* name;
  const char* layout;
  const char* variant;
  std::vector<std::pair<unsigned short, int>> keys;
  int hotkeys;
  std::string typed;
};

TEST_F(GuardInputInterceptorTest, ForwardedKeysBecomeTheHotkeyAndTypedText) {
  const std::vector<KeyCase> cases = {
      {"hotkey on US", "us", "", {{KEY_LEFTMETA, 1}, {KEY_LEFTSHIFT, 1}, {KEY_U, 1}, {KEY_U, 0}}, 1, ""},
      // Dvorak types g on U's key and u on F's: the hotkey stays where U is on a US keyboard.
      {"hotkey on Dvorak", "us", "dvorak",
       {{KEY_LEFTMETA, 1}, {KEY_LEFTSHIFT, 1}, {KEY_F, 1}, {KEY_F, 0}, {KEY_U, 1}, {KEY_U, 2},
        {KEY_U, 0}, {KEY_LEFTMETA, 0}, {KEY_F, 1}, {KEY_U, 1}, {KEY_LEFTSHIFT, 0}},
       2, "UG"},
      // On AZERTY and QWERTZ the hotkey is the key in U's place, whatever it types.
      {"hotkey on AZERTY, with auto-repeat",
       "fr", "",
       {{KEY_RIGHTMETA, 1}, {KEY_RIGHTSHIFT, 1}, {KEY_U, 1}, {KEY_U, 2}, {KEY_U, 0}},
       2,
       ""},
      {"hotkey on QWERTZ", "de", "", {{KEY_LEFTSHIFT, 1}, {KEY_LEFTMETA, 1}, {KEY_U, 1}}, 1, ""},
      {"Super+U without Shift, Shift+U after Super's release",
       "us", "",
       {{KEY_LEFTMETA, 1}, {KEY_U, 1}, {KEY_U, 0}, {KEY_LEFTMETA, 0}, {KEY_LEFTSHIFT, 1},
        {KEY_U, 1}, {KEY_U, 0}, {KEY_LEFTSHIFT, 0}},
       0,
       "U"},
      {"password with Shift, digits, punctuation, space, backspace and enter",
       "us", "",
       {{KEY_LEFTSHIFT, 1}, {KEY_P, 1}, {KEY_P, 0}, {KEY_LEFTSHIFT, 0}, {KEY_A, 1}, {KEY_A, 0},
        {KEY_MINUS, 1}, {KEY_1, 1}, {KEY_SPACE, 1}, {KEY_X, 1}, {KEY_BACKSPACE, 1},
        {KEY_LEFTSHIFT, 1}, {KEY_1, 1}, {KEY_LEFTSHIFT, 0}, {KEY_ENTER, 1}},
       0,
       "Pa-1 x<backspace>!<enter>"},
      // The layout's own characters: AZERTY's Q key types a, its 1 key & (1 with Shift).
      {"AZERTY text",
       "fr", "",
       {{KEY_Q, 1}, {KEY_1, 1}, {KEY_LEFTSHIFT, 1}, {KEY_1, 1}, {KEY_Q, 1}, {KEY_LEFTSHIFT, 0}},
       0,
       "a&1A"},
      {"QWERTZ text and AltGr", "de", "", {{KEY_Y, 1}, {KEY_RIGHTALT, 1}, {KEY_Q, 1}, {KEY_RIGHTALT, 0}}, 0, "z@"},
      // Shortcuts type nothing.
      {"Ctrl+C and Alt+Tab", "us", "",
       {{KEY_LEFTCTRL, 1}, {KEY_C, 1}, {KEY_LEFTCTRL, 0}, {KEY_LEFTALT, 1}, {KEY_TAB, 1}, {KEY_LEFTALT, 0}},
       0, ""},
  };
  startGuard();
  for (const KeyCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    layout = testCase.layout;
    variant = testCase.variant;
    hotkeys = 0;
    typed.clear();
    // A fresh interceptor per layout: the keymap is read when the first grab begins.
    GuardInputInterceptor fresh{
        mainQueue, socketPath,
        [this](std::string& error) { return EvdevKeyTranslator::forNames(layout, variant, "", error); },
        [this](const std::string& line) { logs.push_back(line); }};
    fresh.onEmergencyUnlockRequested = interceptor.onEmergencyUnlockRequested;
    fresh.onKey = interceptor.onKey;
    ASSERT_TRUE(fresh.install()) << fresh.installFailureReason();
    EXPECT_TRUE(devices.isGrabbed(keyboard));
    for (const auto& [code, value] : testCase.keys) devices.press(keyboard, code, value);
    // Escape marks the end of the sequence.
    devices.press(keyboard, KEY_ESC, 1);
    ASSERT_TRUE(eventually([&] { return typed.ends_with("<escape>"); })) << typed;
    scheduler.runUntilIdle();
    EXPECT_EQ(hotkeys, testCase.hotkeys);
    EXPECT_EQ(typed, testCase.typed + "<escape>");
    fresh.uninstall();
    EXPECT_TRUE(eventually([&] { return !devices.isGrabbed(keyboard); }));
  }
  EXPECT_TRUE(logs.empty()) << logs.front();
}

TEST_F(GuardInputInterceptorTest, WithoutAKeymapTheHotkeyStillWorks) {
  layout = "no-such-layout";
  startGuard();
  ASSERT_TRUE(interceptor.install());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("no-such-layout"), std::string::npos) << logs[0];
  press({{KEY_LEFTMETA, 1}, {KEY_LEFTSHIFT, 1}, {KEY_U, 1}, {KEY_LEFTSHIFT, 0}, {KEY_A, 1}});
  EXPECT_TRUE(eventually([&] { return hotkeys == 1; }));
  EXPECT_EQ(typed, "");
}

TEST_F(GuardInputInterceptorTest, RefusalsSayWhy) {
  // No guard: nothing listens on the socket.
  EXPECT_FALSE(interceptor.install());
  EXPECT_FALSE(interceptor.isActive());
  EXPECT_EQ(interceptor.installFailureReason(), "guard not installed");
  EXPECT_TRUE(interceptor.guardUnavailable());

  // A guard that serves another user (the lock service's, while this program runs as the
  // person logged in) is no guard for this program.
  startGuard(::geteuid() + 1000);
  EXPECT_FALSE(interceptor.install());
  EXPECT_EQ(interceptor.installFailureReason(), "guard refused this user");
  EXPECT_TRUE(interceptor.guardUnavailable());
  EXPECT_FALSE(devices.isGrabbed(keyboard));
  stopGuard();

  // Another program holds the keyboard: the guard grabs nothing, and says so.
  devices.refuseGrab(keyboard, EBUSY);
  startGuard();
  EXPECT_FALSE(interceptor.install());
  EXPECT_FALSE(interceptor.isActive());
  EXPECT_EQ(interceptor.installFailureReason(), "device busy");
  EXPECT_FALSE(interceptor.guardUnavailable());
  EXPECT_FALSE(devices.isGrabbed(keyboard));
  // The refusal stands a while: the lock's reassert every second does not have the guard try
  // (and log) again each time.
  devices.refuseGrab(keyboard, 0);
  EXPECT_FALSE(interceptor.install());
  EXPECT_EQ(interceptor.installFailureReason(), "device busy");
  scheduler.advance(GuardInputInterceptor::refusalStands);
  ASSERT_TRUE(interceptor.install());
  EXPECT_TRUE(devices.isGrabbed(keyboard));
  interceptor.uninstall();
  ASSERT_TRUE(eventually([&] { return !devices.isGrabbed(keyboard); }));

  // A guard that finds nothing to grab blocks nothing: not a lock, and nothing left held (on
  // X11 the X grab takes over, as where no guard is installed).
  devices.unplug(keyboard);
  EXPECT_FALSE(interceptor.install());
  EXPECT_FALSE(interceptor.isActive());
  EXPECT_EQ(interceptor.installFailureReason(), "guard found no input device");
  EXPECT_TRUE(interceptor.guardUnavailable());
}

TEST_F(GuardInputInterceptorTest, ConnectionLostWhileLockedIsLoggedAndGrabbedAgain) {
  startGuard();
  ASSERT_TRUE(interceptor.install());
  ASSERT_TRUE(devices.isGrabbed(keyboard));

  // The guard stops (a restart): it lets everything go as its client's connection ends.
  stopGuard();
  EXPECT_FALSE(devices.isGrabbed(keyboard));
  ASSERT_TRUE(eventually([&] { return !interceptor.isHolding(); }));
  EXPECT_TRUE(interceptor.isActive());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "鎖定失去了 input guard 的輸入屏蔽（guard went away），每秒重新連線");

  // Tried again every second, in vain while no guard listens.
  scheduler.advance(3s);
  EXPECT_FALSE(interceptor.isHolding());
  EXPECT_EQ(logs.size(), 1u);

  startGuard();
  ASSERT_TRUE(eventually([&] { return interceptor.isHolding(); }, 250ms));
  EXPECT_TRUE(devices.isGrabbed(keyboard));
  EXPECT_EQ(logs.back(), "鎖定的輸入屏蔽已恢復（input guard）");
  press({{KEY_LEFTMETA, 1}, {KEY_LEFTSHIFT, 1}, {KEY_U, 1}});
  EXPECT_TRUE(eventually([&] { return hotkeys == 1; }));
}

// The lock controller over the layered interception, as the student composes it: the guard
// alone on Wayland, the guard with an X grab (here the headless interceptor) on X11.
class GuardLockOutcomeTest : public GuardInputInterceptorTest {
 protected:
  std::shared_ptr<KioskModeController> lockWith(InputInterceptor* xGrab) {
    layered = std::make_unique<LayeredInputInterceptor>(
        interceptor, xGrab, [this](const std::string& line) { logs.push_back(line); });
    auto kiosk = KioskModeController::create({.mainQueue = mainQueue,
                                              .config = config,
                                              .windowSystem = windows,
                                              .interceptor = *layered,
                                              .systemActions = systemActions});
    kiosk->onLog = [this](const std::string& line) { logs.push_back(line); };
    return kiosk;
  }

  test::MemoryPreferenceStore store;
  KioskConfig config{store};
  HeadlessWindowSystem windows{{Screen{"left", {0, 0, 1280, 800}}}};
  HeadlessInputInterceptor xGrab{mainQueue};
  test::RecordingSystemActions systemActions;
  std::unique_ptr<LayeredInputInterceptor> layered;
};

TEST_F(GuardLockOutcomeTest, OnWaylandTheGuardMakesTheLockWholeAndTheHotkeyReachesTheLock) {
  store.writeText(PreferenceKeys::adminPasswordHash, *PasswordHasher::makeHash("pw", 1000));
  startGuard();
  auto kiosk = lockWith(nullptr);
  kiosk->enterKiosk();
  EXPECT_TRUE(kiosk->isLocked());
  EXPECT_TRUE(kiosk->isInputBlocked());
  EXPECT_EQ(kiosk->lockOutcome().text(), "locked");
  EXPECT_TRUE(devices.isGrabbed(keyboard));

  // The hotkey from the guard's keys opens the unlock panel, and input goes back to the desktop.
  press({{KEY_LEFTMETA, 1}, {KEY_LEFTSHIFT, 1}, {KEY_U, 1}});
  ASSERT_TRUE(eventually([&] { return kiosk->unlockRequested(); }));
  EXPECT_TRUE(eventually([&] { return !devices.isGrabbed(keyboard); }));
  EXPECT_TRUE(kiosk->submitUnlock("pw"));
  EXPECT_FALSE(kiosk->isLocked());
}

TEST_F(GuardLockOutcomeTest, TheOutcomeSaysWhatBlocksInput) {
  // Wayland without a guard: the screens are covered, input is free, and the reply says why.
  auto wayland = lockWith(nullptr);
  wayland->enterKiosk();
  EXPECT_TRUE(wayland->isLocked());
  EXPECT_EQ(wayland->lockOutcome().text(), "partial: input not blocked (guard not installed)");
  wayland->exitKiosk();
  wayland.reset();

  // X11 without a guard: the X grab alone, the weaker lock, in the log and the reply.
  logs.clear();
  auto x11 = lockWith(&xGrab);
  x11->enterKiosk();
  EXPECT_TRUE(x11->isInputBlocked());
  EXPECT_TRUE(xGrab.isActive());
  EXPECT_EQ(x11->lockOutcome().text(),
            "partial: input blocked by the X server only (guard not installed)");
  EXPECT_EQ(logs, std::vector<std::string>{
                      "鎖定已生效，但輸入屏蔽是較弱的一種（input blocked by the X server only "
                      "(guard not installed)）"});
  x11->exitKiosk();
  EXPECT_FALSE(xGrab.isActive());

  // X11 with the guard: both layers, a whole lock.
  startGuard();
  x11->enterKiosk();
  EXPECT_EQ(x11->lockOutcome().text(), "locked");
  EXPECT_TRUE(xGrab.isActive());
  EXPECT_TRUE(devices.isGrabbed(keyboard));
  x11->exitKiosk();
  EXPECT_TRUE(eventually([&] { return !devices.isGrabbed(keyboard); }));

  // Another X program holds the X grab: it hears nothing while the guard holds the devices, so
  // the lock is whole, and the log says that the second layer is missing.
  xGrab.setPermissionGranted(false);
  x11->enterKiosk();
  EXPECT_EQ(x11->lockOutcome().text(), "locked");
  EXPECT_FALSE(xGrab.isActive());
  EXPECT_NE(logs.back().find("X 的鍵盤抓取未能同時取得"), std::string::npos) << logs.back();
  x11->exitKiosk();
  xGrab.setPermissionGranted(true);
  EXPECT_TRUE(eventually([&] { return !devices.isGrabbed(keyboard); }));

  // A device held by another program: refused, the X grab not taken either.
  devices.refuseGrab(keyboard, EBUSY);
  x11->enterKiosk();
  EXPECT_FALSE(x11->isLocked());
  EXPECT_FALSE(xGrab.isActive());
  EXPECT_EQ(x11->lockOutcome().text(), "refused: device busy");
  EXPECT_EQ(logs.back(), "鎖定失敗：無法獨佔鍵盤與滑鼠（device busy）");
  scheduler.runUntilIdle();
  ASSERT_FALSE(windows.headlessAlerts().shown().empty());
  const std::string said = windows.headlessAlerts().shown().back().informativeText;
  EXPECT_TRUE(said.ends_with("原因：device busy")) << said;
}


// A lock that began before the guard could serve asks it again every second while locked: once
// the guard answers, the lock is whole, and says so once. Unlocked, nothing asks any more.
TEST_F(GuardLockOutcomeTest, ALockWithoutTheGuardBecomesWholeWhenTheGuardComes) {
  struct Case {
    const char* name;
    bool x11;
    const char* before;
  };
  const std::vector<Case> cases = {
      {"X11: the X grab alone until the guard comes", true,
       "partial: input blocked by the X server only (guard not installed)"},
      {"no X grab: input free until the guard comes", false,
       "partial: input not blocked (guard not installed)"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    logs.clear();
    auto kiosk = lockWith(testCase.x11 ? &xGrab : nullptr);
    kiosk->enterKiosk();
    ASSERT_TRUE(kiosk->isLocked());
    EXPECT_EQ(kiosk->lockOutcome().text(), testCase.before);
    const std::size_t linesAtLock = logs.size();

    // Asked every second, quietly, while no guard listens.
    scheduler.advance(3s);
    EXPECT_EQ(kiosk->lockOutcome().text(), testCase.before);
    EXPECT_EQ(logs.size(), linesAtLock);

    startGuard();
    ASSERT_TRUE(eventually([&] { return devices.isGrabbed(keyboard); }, 250ms));
    EXPECT_EQ(kiosk->lockOutcome().text(), "locked");
    EXPECT_TRUE(kiosk->isInputBlocked());
    EXPECT_EQ(kiosk->inputNotBlockedReason(), "");
    EXPECT_EQ(xGrab.isActive(), testCase.x11);
    ASSERT_EQ(logs.size(), linesAtLock + 1);
    EXPECT_EQ(logs.back(), KioskModeController::wholeAgainLog);
    scheduler.advance(3s);
    EXPECT_EQ(logs.size(), linesAtLock + 1);

    kiosk->exitKiosk();
    ASSERT_TRUE(eventually([&] { return !devices.isGrabbed(keyboard); }));
    stopGuard();

    // A lock that ended stops asking: a guard that comes later grabs nothing.
    kiosk->enterKiosk();
    kiosk->exitKiosk();
    startGuard();
    scheduler.advance(3s);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(devices.isGrabbed(keyboard));
    stopGuard();
  }
}


// A guard that comes while another program holds the keyboard refuses the grab: the X grab goes
// on alone, the reply says why, and the guard is asked again once its refusal has stood.
TEST_F(GuardLockOutcomeTest, AGuardThatComesToABusyKeyboardIsAskedAgainLater) {
  auto kiosk = lockWith(&xGrab);
  kiosk->enterKiosk();
  ASSERT_EQ(kiosk->lockOutcome().text(),
            "partial: input blocked by the X server only (guard not installed)");
  devices.refuseGrab(keyboard, EBUSY);
  startGuard();
  scheduler.advance(1s);
  EXPECT_EQ(kiosk->lockOutcome().text(), "partial: input blocked by the X server only (device busy)");
  devices.refuseGrab(keyboard, 0);
  ASSERT_TRUE(eventually([&] { return devices.isGrabbed(keyboard); }, 1s));
  EXPECT_EQ(kiosk->lockOutcome().text(), "locked");
  EXPECT_TRUE(xGrab.isActive());
}

// The service's lock: the guard alone, its keys passed on to the session agent served now, whose
// lock screen types the password with them. The hotkey is the service's own.
TEST_F(GuardLockOutcomeTest, TheGuardsKeysReachOnlyTheServedAgentWhileTheLockHoldsThem) {
  using Key = GuardKeyForwarder::Key;
  store.writeText(PreferenceKeys::adminPasswordHash, *PasswordHasher::makeHash("pw", 1000));
  startGuard();
  GuardKeyForwarder forwarder;
  interceptor.onKeyEvent = [&forwarder](unsigned short code, int value) { forwarder.forward(code, value); };
  auto keysOf = [](const test::FakePeerLink& link) {
    std::vector<Key> keys;
    for (const Bytes& body : link.agentControls) {
      auto message = AgentControlMessage::decode(body);
      if (auto key = message ? GuardKeyForwarder::keyOf(*message) : std::nullopt) keys.push_back(*key);
    }
    return keys;
  };
  auto kiosk = lockWith(nullptr);

  // No agent at all: the hotkey still opens the unlock window, and input stays blocked.
  kiosk->enterKiosk();
  ASSERT_EQ(kiosk->lockOutcome().text(), "locked");
  press({{KEY_LEFTMETA, 1}, {KEY_LEFTSHIFT, 1}, {KEY_U, 1}, {KEY_U, 0}, {KEY_LEFTSHIFT, 0},
         {KEY_LEFTMETA, 0}});
  ASSERT_TRUE(eventually([&] { return kiosk->unlockRequested(); }));
  EXPECT_TRUE(devices.isGrabbed(keyboard));
  EXPECT_TRUE(kiosk->isInputBlocked());
  EXPECT_EQ(kiosk->lockOutcome().text(), "locked");

  // The newest agent is served; another session's agent hears nothing.
  auto other = std::make_shared<test::FakePeerLink>();
  auto served = std::make_shared<test::FakePeerLink>();
  forwarder.serve(other);
  forwarder.serve(served);
  press({{KEY_P, 1}, {KEY_P, 0}, {KEY_W, 2}});
  ASSERT_TRUE(eventually([&] { return keysOf(*served).size() == 3; }));
  EXPECT_EQ(keysOf(*served), (std::vector<Key>{{KEY_P, 1}, {KEY_P, 0}, {KEY_W, 2}}));
  EXPECT_TRUE(keysOf(*other).empty());

  // The served agent goes and the other is served: the keys follow.
  forwarder.agentLost(served);
  forwarder.serve(other);
  press({{KEY_ENTER, 1}});
  ASSERT_TRUE(eventually([&] { return keysOf(*other).size() == 1; }));
  EXPECT_EQ(keysOf(*served).size(), 3u);

  // Unlocked: the guard holds nothing and nothing more is forwarded.
  ASSERT_TRUE(kiosk->submitUnlock("pw"));
  ASSERT_TRUE(eventually([&] { return !devices.isGrabbed(keyboard); }));
  press({{KEY_A, 1}});
  scheduler.advance(1s);
  std::this_thread::sleep_for(50ms);
  scheduler.advance(1s);
  EXPECT_EQ(keysOf(*other).size(), 1u);
}

TEST(GuardKeyForwarderTest, OnlyAKernelKeyCodeAndValueAreAKey) {
  using Key = GuardKeyForwarder::Key;
  struct Case {
    std::string code;
    std::string value;
    std::optional<Key> key;
  };
  const std::vector<Case> cases = {
      {"30", "1", Key{30, 1}},  {"767", "2", Key{767, 2}}, {"0", "0", Key{0, 0}},
      {"768", "1", std::nullopt}, {"30", "3", std::nullopt}, {"-1", "1", std::nullopt},
      {"30 ", "1", std::nullopt}, {"", "1", std::nullopt},   {"0x1e", "1", std::nullopt},
      {"99999999999999999999", "1", std::nullopt},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.code + "/" + testCase.value);
    const AgentControlMessage message(AgentControlMessage::Kind::guardKey,
                                      {{"code", testCase.code}, {"value", testCase.value}});
    EXPECT_EQ(GuardKeyForwarder::keyOf(message), testCase.key);
  }
  // What the service sends is what the agent reads.
  auto sent = AgentControlMessage::decode(GuardKeyForwarder::message(Key{KEY_Q, 2}).encoded());
  ASSERT_TRUE(sent);
  EXPECT_EQ(GuardKeyForwarder::keyOf(*sent), (Key{KEY_Q, 2}));
  EXPECT_FALSE(GuardKeyForwarder::keyOf(AgentControlMessage(AgentControlMessage::Kind::state,
                                                            {{"code", "30"}, {"value", "1"}})));
}

}  // namespace
}  // namespace orvessa

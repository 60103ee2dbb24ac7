// The X11 input interceptor on a private Xvfb, driven with xdotool (XTEST) as a person at the
// keyboard would, with another X client standing for every other program: while installed that
// client sees no key and no click, the hotkey is reported, a grab held elsewhere makes the
// install fail, a lost grab comes back, and the server's own keys are off until uninstall.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QWidget>
#include <chrono>
#include <string>
#include <vector>

#include "platform/qt/QtMainLoop.h"
#include "platform/qt/XcbInputInterceptor.h"
#include "support/ChildProcess.h"
#include "support/DiagLogCapture.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TempDir.h"
#include "x11/WitnessClient.h"
#include "x11/X11Application.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Keycodes of the server's evdev keymap, as the witness prints them.
constexpr int keycodeA = 38;
constexpr int keycodeB = 56;
constexpr int keycodeC = 54;

std::string pressed(int keycode) { return "key-press " + std::to_string(keycode); }
std::string released(int keycode) { return "key-release " + std::to_string(keycode); }

void xdotool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "xdotool");
  const ToolResult result = runTool(arguments, true);
  ASSERT_EQ(result.status, 0) << "xdotool failed: " << result.output;
}

std::string setxkbmap(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"setxkbmap"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runTool(command, true).output;
}

std::string keymap() { return runTool({"xmodmap", "-pke"}).output; }

xcb_connection_t* qtConnection() {
  return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

class XcbInputInterceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (x11Application() == nullptr) GTEST_SKIP() << "no private X server: " << whyNoX11();
    mainLoop = std::make_shared<QtMainLoop>();
    interceptor = std::make_unique<XcbInputInterceptor>(mainLoop);
    interceptor->onEmergencyUnlockRequested = [this] { ++unlockRequests; };
  }

  void TearDown() override {
    interceptor.reset();
    processEventsFor(50ms);
  }

  // How long until another program can no longer take the keyboard: our grab is back.
  std::chrono::milliseconds timeUntilGrabbedAgain(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    processEventsUntil([] { return WitnessClient::probeGrab("keyboard") == "already-grabbed"; },
                       limit);
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  }

  std::shared_ptr<QtMainLoop> mainLoop;
  std::unique_ptr<XcbInputInterceptor> interceptor;
  int unlockRequests = 0;
};

TEST_F(XcbInputInterceptorTest, AnotherProgramGetsNoKeyAndNoClickWhileInstalledAndAllAgainAfter) {
  std::string whyNot;
  const auto witness = WitnessClient::watching(whyNot);
  ASSERT_TRUE(witness) << whyNot;
  xdotool({"key", "a"});
  ASSERT_TRUE(witness->waitFor(released(keycodeA), 2s)) << "keys never reached the witness";

  ASSERT_TRUE(interceptor->install());
  EXPECT_TRUE(interceptor->install()) << "a second install answers true and adds nothing";
  EXPECT_TRUE(interceptor->isActive());
  xdotool({"key", "b"});
  xdotool({"mousemove", "200", "200", "click", "1", "click", "3", "click", "4"});
  processEventsFor(200ms);
  interceptor->uninstall();
  EXPECT_FALSE(interceptor->isActive());

  xdotool({"click", "1"});
  xdotool({"key", "c"});
  ASSERT_TRUE(witness->waitFor(released(keycodeC), 2s));
  // X delivers in order: what was typed and clicked while installed would come before "c".
  EXPECT_THAT(witness->received(),
              ElementsAre(pressed(keycodeA), released(keycodeA), "button-press 1",
                          "button-release 1", pressed(keycodeC), released(keycodeC)));
}

TEST_F(XcbInputInterceptorTest, SuperShiftUIsReportedOncePerPressWhateverLocksAndOtherModifiers) {
  struct Case {
    const char* keys;
    const char* lockKey;  // toggled on before, off after; empty: none
    int reports;
  };
  const std::vector<Case> cases{
      {"super+shift+u", "", 1},          {"super+shift+u", "Caps_Lock", 1},
      {"super+shift+u", "Num_Lock", 1},  {"super+ctrl+shift+u", "", 1},
      {"super+alt+shift+u", "", 1},      {"super+u", "", 0},
      {"shift+u", "", 0},                {"u", "Caps_Lock", 0},
      {"super+shift+i", "", 0},          {"super+shift", "", 0},
  };
  ASSERT_TRUE(interceptor->install());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keys) + " with lock " + c.lockKey);
    const std::string lock = c.lockKey;
    if (!lock.empty()) xdotool({"key", lock});
    unlockRequests = 0;
    xdotool({"key", c.keys});
    processEventsUntil([&] { return unlockRequests > c.reports; }, 300ms);
    EXPECT_EQ(unlockRequests, c.reports);
    if (!lock.empty()) xdotool({"key", lock});
  }
  // Held down and let go: one press, one report.
  unlockRequests = 0;
  xdotool({"keydown", "super+shift+u"});
  xdotool({"keyup", "u"});
  xdotool({"keyup", "super+shift"});
  processEventsUntil([&] { return unlockRequests > 1; }, 300ms);
  EXPECT_EQ(unlockRequests, 1);
}

// The program's own lock windows still get their events under the grab, and there the
// interceptor's rules apply as well: modifier changes pass, other keys and clicks do not. The
// grab does not make Qt think the window lost its activation.
class RecordingWindow final : public QWidget {
 public:
  RecordingWindow() {
    setGeometry(0, 0, 400, 300);
    show();
    activateWindow();
  }
  std::vector<int> keys;
  int clicks = 0;

 protected:
  void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
  void mousePressEvent(QMouseEvent*) override { ++clicks; }
};

TEST_F(XcbInputInterceptorTest, OurOwnWindowGetsModifierChangesButNoOtherKeyOrClick) {
  RecordingWindow window;
  ASSERT_TRUE(processEventsUntil([&] { return window.isActiveWindow(); }, 3s));
  xdotool({"mousemove", "100", "100"});

  ASSERT_TRUE(interceptor->install());
  processEventsFor(500ms);
  EXPECT_TRUE(window.isActiveWindow()) << "the grab deactivated our window";
  xdotool({"key", "shift"});
  xdotool({"key", "a"});
  xdotool({"click", "1"});
  EXPECT_TRUE(processEventsUntil([&] { return !window.keys.empty(); }, 2s));
  processEventsFor(200ms);
  EXPECT_THAT(window.keys, ElementsAre(Qt::Key_Shift));
  EXPECT_EQ(window.clicks, 0);

  interceptor->uninstall();
  xdotool({"click", "1"});
  xdotool({"key", "a"});
  EXPECT_TRUE(processEventsUntil([&] { return window.keys.size() == 2; }, 2s));
  EXPECT_THAT(window.keys, ElementsAre(Qt::Key_Shift, Qt::Key_A));
  EXPECT_EQ(window.clicks, 1);
}

// Counts the pointer motion events that reach the rest of our process: installed before the
// interceptor, it is asked after it, so it sees only what the interceptor lets through.
class PassedMotionCounter final : public QAbstractNativeEventFilter {
 public:
  PassedMotionCounter() { QCoreApplication::instance()->installNativeEventFilter(this); }
  int motions = 0;

  bool nativeEventFilter(const QByteArray&, void* message, qintptr*) override {
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const auto type = event->response_type & 0x7f;
    const bool inputExtensionMotion =
        type == XCB_GE_GENERIC &&
        static_cast<const xcb_ge_generic_event_t*>(message)->event_type == XCB_INPUT_MOTION;
    if (type == XCB_MOTION_NOTIFY || inputExtensionMotion) ++motions;
    return false;
  }
};

// Moving, and dragging with the left or right button, is swallowed; dragging with the middle
// button alone is the "other" drag, which passes. The program's own window is under the pointer,
// so the motion comes as an XInput 2 event that carries the buttons held.
TEST_F(XcbInputInterceptorTest, OnlyADragWithAnOtherButtonHeldPasses) {
  RecordingWindow window;
  ASSERT_TRUE(processEventsUntil([&] { return window.isActiveWindow(); }, 3s));
  xdotool({"mousemove", "100", "100"});
  PassedMotionCounter passed;
  ASSERT_TRUE(interceptor->install());
  struct Case {
    const char* button;  // held while moving; empty: none
    bool passes;
  };
  for (const Case& c : std::vector<Case>{{"", false}, {"1", false}, {"3", false}, {"2", true}}) {
    SCOPED_TRACE(std::string("button ") + c.button);
    const std::string button = c.button;
    if (!button.empty()) xdotool({"mousedown", button});
    processEventsFor(50ms);
    passed.motions = 0;
    xdotool({"mousemove", "150", "150"});
    processEventsFor(200ms);
    EXPECT_EQ(passed.motions > 0, c.passes) << passed.motions << " motion events passed";
    if (!button.empty()) xdotool({"mouseup", button});
    xdotool({"mousemove", "100", "100"});
  }
}

TEST_F(XcbInputInterceptorTest, AKeyboardGrabHeldElsewhereFailsTheInstallAfterABoundedRetry) {
  const std::string keymapBefore = keymap();
  std::string whyNot;
  auto holder = WitnessClient::holdingKeyboardGrab(whyNot);
  ASSERT_TRUE(holder) << whyNot;

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(interceptor->install());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(interceptor->isActive());
  EXPECT_GE(waited, (XcbInputInterceptor::grabAttempts - 1) * XcbInputInterceptor::grabRetryInterval);
  EXPECT_LT(waited, 1s);
  EXPECT_EQ(WitnessClient::probeGrab("pointer"), "success") << "the pointer grab was left held";
  EXPECT_EQ(keymap(), keymapBefore) << "the server keys were touched by a failed install";

  holder->stop();
  EXPECT_TRUE(interceptor->install()) << "the grab is free again";
}

TEST_F(XcbInputInterceptorTest, AGrabLostToAnUngrabIsTakenBackWithinASecond) {
  ASSERT_TRUE(interceptor->install());
  ASSERT_EQ(WitnessClient::probeGrab("keyboard"), "already-grabbed");

  xcb_ungrab_keyboard(qtConnection(), XCB_CURRENT_TIME);
  xcb_ungrab_pointer(qtConnection(), XCB_CURRENT_TIME);
  xcb_flush(qtConnection());
  ASSERT_EQ(WitnessClient::probeGrab("keyboard"), "success") << "the grab was not lost";
  const auto back = timeUntilGrabbedAgain(3s);
  EXPECT_LE(back, 1500ms);
  EXPECT_EQ(WitnessClient::probeGrab("pointer"), "already-grabbed");
  std::printf("grab back %lld ms after an ungrab\n", static_cast<long long>(back.count()));
}

// Qt grabs for a popup and lets go when it closes, which ends our grab too. The focus change that
// says so brings the grab back at once, before the first re-assert of the timer.
TEST_F(XcbInputInterceptorTest, AGrabLostWhenAQtPopupClosesIsTakenBackAtOnce) {
  const auto installed = std::chrono::steady_clock::now();
  ASSERT_TRUE(interceptor->install());
  QMenu menu;
  menu.addAction("item");
  menu.popup(QPoint(300, 300));
  ASSERT_TRUE(processEventsUntil([&] { return menu.isVisible(); }, 2s));
  processEventsFor(100ms);
  menu.close();
  const auto back = timeUntilGrabbedAgain(3s);
  EXPECT_LT(std::chrono::steady_clock::now() - installed, XcbInputInterceptor::reassertInterval)
      << "back only by the timer";
  EXPECT_EQ(WitnessClient::probeGrab("pointer"), "already-grabbed");
  std::printf("grab back %lld ms after a popup closed\n", static_cast<long long>(back.count()));
}

TEST_F(XcbInputInterceptorTest, AGrabAnotherProgramTookInTheGapComesBackWhenItLetsGo) {
  DiagLogCapture log;
  ASSERT_TRUE(interceptor->install());
  xcb_ungrab_keyboard(qtConnection(), XCB_CURRENT_TIME);
  xcb_flush(qtConnection());
  std::string whyNot;
  auto thief = WitnessClient::holdingKeyboardGrab(whyNot);
  ASSERT_TRUE(thief) << whyNot;
  processEventsFor(1500ms);
  EXPECT_TRUE(interceptor->isActive()) << "a lost grab does not end the interception";
  EXPECT_EQ(WitnessClient::probeGrab("pointer"), "already-grabbed") << "the pointer was let go";

  thief->stop();
  EXPECT_LE(timeUntilGrabbedAgain(3s), 1500ms);
  processEventsFor(100ms);
  EXPECT_TRUE(log.mentions("鎖定的輸入獨佔被其他程式取得，每秒重試: keyboard grab refused"));
  EXPECT_EQ(log.count("鎖定的輸入獨佔已取回"), 1u);
}

TEST_F(XcbInputInterceptorTest, ServerKeysAreOffWhileInstalledAndTheOptionsComeBackAsFound) {
  setxkbmap({"-option", "", "-option", "terminate:ctrl_alt_bksp"});
  ASSERT_THAT(keymap(), HasSubstr("XF86Switch_VT_1"));
  ASSERT_THAT(keymap(), HasSubstr("Terminate_Server"));

  ASSERT_TRUE(interceptor->install());
  EXPECT_THAT(keymap(), Not(HasSubstr("XF86Switch_VT_")));
  EXPECT_THAT(keymap(), Not(HasSubstr("Terminate_Server")));

  interceptor->uninstall();
  EXPECT_THAT(keymap(), HasSubstr("XF86Switch_VT_12"));
  EXPECT_THAT(keymap(), HasSubstr("Terminate_Server"));
  EXPECT_THAT(setxkbmap({"-query"}), HasSubstr("options:    terminate:ctrl_alt_bksp\n"));
  setxkbmap({"-option", ""});
}

TEST_F(XcbInputInterceptorTest, ServerKeysThatCannotBeTurnedOffAreLoggedAndTheLockHolds) {
  DiagLogCapture log;
  TempDir emptyFolder;
  {
    ScopedEnvironmentVariable noPrograms("PATH", emptyFolder.path().string());
    ASSERT_TRUE(interceptor->install());
  }
  EXPECT_TRUE(interceptor->isActive());
  EXPECT_EQ(WitnessClient::probeGrab("keyboard"), "already-grabbed");
  EXPECT_TRUE(log.mentions("無法停用 X 伺服器自行處理的按鍵"));
  EXPECT_TRUE(log.mentions("setxkbmap could not be started"));
  EXPECT_THAT(keymap(), HasSubstr("XF86Switch_VT_1"));
  interceptor->uninstall();
  EXPECT_FALSE(log.mentions("無法還原")) << "nothing was changed, so nothing is put back";
}

}  // namespace

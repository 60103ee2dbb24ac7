/*
 * Drives KioskModeController through a manual scheduler, a headless window system and interceptor,
 * and an in-memory store, so every timer and queued step runs only when a test advances time or
 * drains the queue. The fixture wires the controller to those fakes and records its lock reports,
 * log lines and observable changes. Tests then enter or leave the lock, press the emergency
 * hotkey, type passwords or change screens, and check the whole visible state. Together they fix
 * the timings: hints last 5 s, an unlock window 60 s, a persisted lock returns after 1.2 s, and
 * repeated wrong passwords pause the unlock for doubling times.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ScriptedAlerts.h"
#include "control/PreferenceKeys.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "guard/PasswordHasher.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "runtime/ManualScheduler.h"
#include "support/MemoryPreferenceStore.h"
#include "support/RecordingSystemActions.h"

namespace {

using namespace std::chrono_literals;
using orvessa::InputEvent;
using orvessa::KioskModeController;
using orvessa::PresentationOptions;
using orvessa::Screen;
namespace Keys = orvessa::PreferenceKeys;

const Screen leftScreen{"left", {0, 0, 1920, 1080}};
const Screen rightScreen{"right", {1920, 0, 1280, 1024}};
const Screen projector{"projector", {0, 1080, 1024, 768}};

// These texts are compared verbatim with what the controller shows and logs, so any change to its
// wording must be made here too.
const std::string noPasswordHint = "未設定本地管理員密碼，無法緊急解鎖；請由教師下發解鎖指令。";
const std::string enterPasswordHint = "請輸入本地管理員密碼（60 秒內未輸入將自動重新鎖定）";
const std::string timedOutHint = "已逾時，重新鎖定";
const std::string wrongPasswordHint = "密碼錯誤，已恢復鎖定（再次按 Super+Shift+U 重試）";
const std::string lockFailedLog = "鎖定失敗：無法獨佔鍵盤與滑鼠";
const std::string restoreLog = "偵測到上次為鎖定狀態，自動恢復 Kiosk 鎖定";

struct KioskModeControllerTest : ::testing::Test {
  orvessa::ManualScheduler scheduler;
  std::shared_ptr<orvessa::SerialQueue> mainQueue = scheduler.makeQueue("main");
  orvessa::test::MemoryPreferenceStore store;
  orvessa::KioskConfig config{store};
  orvessa::HeadlessWindowSystem windows{{leftScreen, rightScreen}};
  orvessa::HeadlessInputInterceptor interceptor{mainQueue};
  orvessa::test::RecordingSystemActions systemActions;
  // Built in a default member initializer after every dependency it references, so the controller
  // exists before SetUp attaches the callbacks, and anything reported during create() is not
  // recorded.
  std::shared_ptr<KioskModeController> kiosk = KioskModeController::create({
      .mainQueue = mainQueue,
      .config = config,
      .windowSystem = windows,
      .interceptor = interceptor,
      .systemActions = systemActions,
  });
  std::vector<bool> lockChanges;
  std::vector<std::string> logs;
  // Tests compare this before and after an action to show that the action changed nothing visible.
  int observableChanges = 0;

  void SetUp() override {
    kiosk->onLockStateChanged = [this](bool locked) { lockChanges.push_back(locked); };
    kiosk->onLog = [this](const std::string& line) { logs.push_back(line); };
    kiosk->onObservablesChanged = [this] { ++observableChanges; };
  }

  // A cheap hash keeps each check fast; the controller does not care about the count.
  void storeAdminPassword(const std::string& password) {
    // The dereference takes makeHash's optional as filled; PasswordHasherTest shows a count of 0
    // yields none, so the count here must stay positive.
    store.writeText(Keys::adminPasswordHash, *orvessa::PasswordHasher::makeHash(password, 1000));
  }

  void pressHotkey() {
    // The event is a key-down of command and shift with the key in the U position; draining the
    // scheduler lets whatever the delivery queued on the main queue take effect before the caller
    // checks the state.
    interceptor.deliver(InputEvent{.kind = InputEvent::Kind::keyDown,
                                   .isKeyInUPosition = true,
                                   .modifiers = {.command = true, .shift = true}});
    scheduler.runUntilIdle();
  }

  void expectLockedAndBlocked() {
    EXPECT_TRUE(kiosk->isLocked());
    EXPECT_FALSE(kiosk->unlockRequested());
    EXPECT_TRUE(kiosk->isInputBlocked());
    EXPECT_TRUE(interceptor.isActive());
  }

  // Checks that every side effect of a lock was undone: presentation options reset, no covered
  // screen, no window observer left and the keep-awake count back to zero, which a lock raises to
  // one.
  void expectUnlocked() {
    EXPECT_FALSE(kiosk->isLocked());
    EXPECT_FALSE(kiosk->unlockRequested());
    EXPECT_FALSE(kiosk->isInputBlocked());
    EXPECT_FALSE(kiosk->unlockHint().has_value());
    EXPECT_FALSE(interceptor.isActive());
    EXPECT_EQ(windows.presentationOptions(), PresentationOptions::none());
    EXPECT_TRUE(windows.coveredScreens().empty());
    EXPECT_EQ(windows.observerCount(), 0u);
    EXPECT_EQ(systemActions.keepAwakeCount, 0);
  }
};

TEST_F(KioskModeControllerTest, LockCoversEveryScreenAndIsPersisted) {
  kiosk->enterKiosk();
  expectLockedAndBlocked();
  EXPECT_FALSE(kiosk->unlockHint().has_value());
  EXPECT_EQ(windows.presentationOptions().bits, 0x17Au);
  EXPECT_EQ(windows.coveredScreens(), (std::vector<Screen>{leftScreen, rightScreen}));
  EXPECT_EQ(windows.keyWindowScreen(), rightScreen) << "the last screen's window holds the focus";
  EXPECT_TRUE(store.readFlag(Keys::lockPersisted));
  EXPECT_EQ(systemActions.keepAwakeCount, 1);
  // Three window-system observers are registered while locked, and expectUnlocked requires all of
  // them to be gone again.
  EXPECT_EQ(windows.observerCount(), 3u);
  EXPECT_EQ(lockChanges, std::vector<bool>{true});
  EXPECT_EQ(observableChanges, 1);
  EXPECT_EQ(kiosk->lockOutcome().text(), "locked");

  // A second lock command changes nothing.
  kiosk->enterKiosk();
  // windows() keeps every window ever created, so a size still at 2 shows the repeated enterKiosk
  // built no new ones.
  EXPECT_EQ(windows.windows().size(), 2u);
  EXPECT_EQ(windows.observerCount(), 3u);
  EXPECT_EQ(systemActions.keepAwakeCount, 1);
  EXPECT_EQ(lockChanges, std::vector<bool>{true});
}

TEST_F(KioskModeControllerTest, UnlockGivesTheDesktopBack) {
  kiosk->enterKiosk();
  kiosk->exitKiosk();
  expectUnlocked();
  EXPECT_FALSE(store.readFlag(Keys::lockPersisted));
  EXPECT_EQ(lockChanges, (std::vector<bool>{true, false}));

  // Unlocking while unlocked touches nothing, the persisted flag included.
  store.remove(Keys::lockPersisted);
  kiosk->exitKiosk();
  EXPECT_FALSE(store.readValue(Keys::lockPersisted).has_value());
  EXPECT_EQ(lockChanges, (std::vector<bool>{true, false}));
}

TEST_F(KioskModeControllerTest, RefusedInterceptionLeavesEverythingUnchanged) {
  interceptor.setPermissionGranted(false);
  kiosk->enterKiosk();
  expectUnlocked();
  // No window was created, so nothing reached the screen before the refusal, no lock report fired
  // and the flag key was never written.
  EXPECT_TRUE(windows.windows().empty());
  EXPECT_FALSE(store.readValue(Keys::lockPersisted).has_value());
  EXPECT_TRUE(lockChanges.empty());
  EXPECT_EQ(logs, std::vector<std::string>{lockFailedLog});
  EXPECT_EQ(kiosk->lockOutcome().text(), "refused: input cannot be blocked");

  // The alert waits for the person at the computer, so it comes after the lock command (and its
  // reply to the teacher) is done.
  EXPECT_TRUE(windows.headlessAlerts().shown().empty());
  scheduler.runUntilIdle();
  const auto& alerts = windows.headlessAlerts().shown();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "需要輔助功能權限");
  EXPECT_EQ(alerts[0].informativeText,
            "學生端需要「輔助功能」權限才能在鎖定時屏蔽本機鍵盤與滑鼠輸入，緊急解鎖"
            "（Super+Shift+U）也依賴該權限。請在系統設定中開啟後重新鎖定。");
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"打開系統設定", "稍後"}));
  EXPECT_EQ(windows.settingsOpened(), 0u) << "nobody at the screen chose to open them";
}

TEST_F(KioskModeControllerTest, AccessibilityAlertOpensTheSettingsWhenAsked) {
  orvessa::test::ScriptedAlerts person;
  // Index 0 answers with the first button listed on the alert, the one that opens the settings, so
  // settingsOpened goes to 1.
  person.answers.push_back({.buttonIndex = 0, .fieldText = {}});
  windows.setAlertPresenter(person);
  interceptor.setPermissionGranted(false);
  kiosk->enterKiosk();
  scheduler.runUntilIdle();
  EXPECT_EQ(person.shown.size(), 1u);
  EXPECT_EQ(windows.settingsOpened(), 1u);
}

TEST_F(KioskModeControllerTest, HotkeyWithoutAdminPasswordOnlyShowsAHint) {
  kiosk->enterKiosk();
  // Without a stored hash the hotkey does not release input; only the hint appears, and it clears
  // after 5 s.
  pressHotkey();
  expectLockedAndBlocked();
  EXPECT_EQ(kiosk->unlockHint(), noPasswordHint);
  scheduler.advance(5s);
  EXPECT_FALSE(kiosk->unlockHint().has_value());
  expectLockedAndBlocked();
}

TEST_F(KioskModeControllerTest, UnlockWindowLastsSixtySecondsThenLocksAgain) {
  storeAdminPassword("admin-password");
  kiosk->enterKiosk();
  pressHotkey();
  EXPECT_TRUE(kiosk->unlockRequested());
  // With a hash stored, the press opens the unlock window: input is released so a password can be
  // typed, while the lock windows stay.
  EXPECT_FALSE(kiosk->isInputBlocked());
  EXPECT_FALSE(interceptor.isActive());
  EXPECT_EQ(kiosk->unlockHint(), enterPasswordHint);
  EXPECT_EQ(windows.coveredScreens().size(), 2u) << "the lock windows stay for the password";

  // Timing from the press: the hint clears at 5 s, the window is still open at 5 s + 54.999 s =
  // 59.999 s, and at exactly 60 s the lock takes input back with the timeout hint, which clears 5
  // s later; lockChanges stays {true} because the lock was never left.
  scheduler.advance(5s);
  EXPECT_FALSE(kiosk->unlockHint().has_value());
  scheduler.advance(54999ms);
  EXPECT_TRUE(kiosk->unlockRequested());

  scheduler.advance(1ms);
  expectLockedAndBlocked();
  EXPECT_EQ(kiosk->unlockHint(), timedOutHint);
  scheduler.advance(5s);
  EXPECT_FALSE(kiosk->unlockHint().has_value());
  EXPECT_EQ(lockChanges, std::vector<bool>{true});
}

TEST_F(KioskModeControllerTest, SecondPressDuringTheUnlockWindowChangesNothing) {
  storeAdminPassword("admin-password");
  kiosk->enterKiosk();
  pressHotkey();
  scheduler.advance(30s);
  const auto hintBefore = kiosk->unlockHint();
  const int changesBefore = observableChanges;

  // The hotkey is not intercepted now, and the emergency button is ignored.
  pressHotkey();
  // requestEmergencyUnlock during an open window leaves the hint and the change count as they
  // were, so it neither restarts nor extends the 60 s.
  kiosk->requestEmergencyUnlock();
  scheduler.runUntilIdle();
  EXPECT_TRUE(kiosk->unlockRequested());
  EXPECT_FALSE(kiosk->isInputBlocked());
  EXPECT_EQ(kiosk->unlockHint(), hintBefore);
  EXPECT_EQ(observableChanges, changesBefore);

  // The window still ends 60 seconds after the first press.
  scheduler.advance(30s);
  expectLockedAndBlocked();
  EXPECT_EQ(kiosk->unlockHint(), timedOutHint);
}

TEST_F(KioskModeControllerTest, WrongPasswordEndsTheUnlockWindowAtOnce) {
  storeAdminPassword("admin-password");
  kiosk->enterKiosk();
  // requestEmergencyUnlock opens the same window as the hotkey, without any input event.
  kiosk->requestEmergencyUnlock();
  scheduler.advance(10s);

  // A wrong password returns false and closes the window at once, but input is taken back only
  // when the queue is drained.
  EXPECT_FALSE(kiosk->submitUnlock("admin-passwore"));
  EXPECT_FALSE(kiosk->unlockRequested());
  EXPECT_EQ(kiosk->unlockHint(), wrongPasswordHint);
  scheduler.runUntilIdle();
  expectLockedAndBlocked();

  // The cancelled timer does not fire: no timeout hint later.
  scheduler.advance(60s);
  // At 70 s the wrong-password hint has cleared after its 5 s, and no timeout hint took its place.
  EXPECT_FALSE(kiosk->unlockHint().has_value());
  expectLockedAndBlocked();

  // Another try needs another press.
  pressHotkey();
  EXPECT_TRUE(kiosk->unlockRequested());
}

TEST_F(KioskModeControllerTest, RightPasswordLeavesTheLock) {
  storeAdminPassword("admin-password");
  kiosk->enterKiosk();
  pressHotkey();
  EXPECT_TRUE(kiosk->submitUnlock("admin-password"));
  expectUnlocked();
  EXPECT_FALSE(store.readFlag(Keys::lockPersisted));
  EXPECT_EQ(lockChanges, (std::vector<bool>{true, false}));
  // Nothing of the unlock window survives.
  scheduler.advance(61s);
  expectUnlocked();
}

TEST_F(KioskModeControllerTest, RepeatedWrongPasswordsPauseTheUnlockLongerEachTimeAndAreLogged) {
  storeAdminPassword("admin-password");
  kiosk->enterKiosk();
  // Each try drains the queue, presses the hotkey and, only if a window opened, submits a wrong
  // guess; false means the press was refused during a pause, and such a refused press is not
  // counted as a failure.
  const auto wrongTry = [this] {
    scheduler.runUntilIdle();  // the lock takes input back before the next press
    pressHotkey();
    if (!kiosk->unlockRequested()) return false;
    EXPECT_FALSE(kiosk->submitUnlock("guess"));
    return true;
  };
  // Two slips cost nothing.
  EXPECT_TRUE(wrongTry());
  EXPECT_TRUE(wrongTry());
  EXPECT_EQ(kiosk->unlockHint(), wrongPasswordHint);
  // The third starts a pause of 5 s, the next ones 10 s, 20 s...
  EXPECT_TRUE(wrongTry());
  // Counting: tries 1 and 2 get the plain hint, try 3 is the third failure and pauses 5 s, the
  // next press is refused, and after 5 s the next wrong try is the fourth failure and pauses 10 s.
  EXPECT_EQ(kiosk->unlockHint(), "密碼錯誤次數過多，已恢復鎖定（5 秒後才能再試）");
  EXPECT_FALSE(wrongTry()) << "no unlock window during the pause";
  EXPECT_EQ(kiosk->unlockHint(), "密碼錯誤次數過多，請稍候再試");
  expectLockedAndBlocked();
  scheduler.advance(5s);
  EXPECT_TRUE(wrongTry());
  EXPECT_EQ(kiosk->unlockHint(), "密碼錯誤次數過多，已恢復鎖定（10 秒後才能再試）");
  // At 9 s into the 10 s pause a press is still refused; the extra 1 s ends the pause, so the
  // right password below is accepted.
  scheduler.advance(9s);
  EXPECT_FALSE(wrongTry());
  scheduler.advance(1s);

  // Every failure is logged, never what was typed.
  std::vector<std::string> failures;
  for (const auto& line : logs) {
    if (line.starts_with("鎖定畫面管理員密碼錯誤")) failures.push_back(line);
    EXPECT_EQ(line.find("guess"), std::string::npos) << line;
  }
  // Four failures are logged, matching the four wrong submissions; the presses refused during
  // pauses add none.
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_EQ(failures.back(), "鎖定畫面管理員密碼錯誤（連續第 4 次）");

  // The right password still works after the pause, and a new lock starts counting afresh.
  pressHotkey();
  EXPECT_TRUE(kiosk->submitUnlock("admin-password"));
  // After a successful unlock a new lock starts the count from zero, so its first wrong try gets
  // the plain hint again.
  kiosk->enterKiosk();
  EXPECT_TRUE(wrongTry());
  EXPECT_EQ(kiosk->unlockHint(), wrongPasswordHint);
}

TEST(KioskUnlockPauseTest, DoublesFromFiveSecondsToFiveMinutes) {
  using orvessa::KioskModeController;
  // Failures 1 and 2 cost nothing, then 5 s doubles with each failure: 8 failures give 5 × 2^5 =
  // 160 s, and 9 would give 320 s but is held at 300 s, as is any larger count.
  const std::vector<std::pair<int, std::chrono::seconds>> table = {
      {1, 0s}, {2, 0s}, {3, 5s}, {4, 10s}, {5, 20s}, {8, 160s}, {9, 300s}, {1000, 300s}};
  for (const auto& [failures, pause] : table) {
    EXPECT_EQ(KioskModeController::pauseAfterFailedUnlocks(failures), pause) << failures;
  }
}

// Each hint clears 5 s after it was set: the first hint's timer at 5 s leaves the newer hint from
// 3 s, which still shows at 7.999 s and clears at 8 s.
TEST_F(KioskModeControllerTest, NewerHintOutlivesTheOlderHintsTimer) {
  storeAdminPassword("admin-password");
  kiosk->enterKiosk();
  pressHotkey();  // hint at 0 s
  scheduler.advance(3s);
  kiosk->submitUnlock("wrong password");  // another hint at 3 s
  scheduler.advance(2s);
  EXPECT_EQ(kiosk->unlockHint(), wrongPasswordHint);
  scheduler.advance(2999ms);
  EXPECT_EQ(kiosk->unlockHint(), wrongPasswordHint);
  scheduler.advance(1ms);
  EXPECT_FALSE(kiosk->unlockHint().has_value());
}

TEST_F(KioskModeControllerTest, ScreenChangeRebuildsWindowsExceptDuringTheUnlockWindow) {
  storeAdminPassword("admin-password");
  kiosk->enterKiosk();

  // Adding a screen while locked rebuilds the cover: the two old windows are hidden but stay in
  // windows(), and three new ones cover every screen.
  windows.setScreens({leftScreen, rightScreen, projector});
  scheduler.runUntilIdle();
  EXPECT_EQ(windows.coveredScreens(), (std::vector<Screen>{leftScreen, rightScreen, projector}));
  EXPECT_EQ(windows.windows().size(), 5u) << "two hidden, three new";

  pressHotkey();
  // During the unlock window a screen change is ignored: three covered screens and five windows
  // remain.
  windows.setScreens({projector});
  scheduler.runUntilIdle();
  EXPECT_EQ(windows.coveredScreens().size(), 3u);
  EXPECT_EQ(windows.windows().size(), 5u);
}

TEST_F(KioskModeControllerTest, WithoutScreensTheLockHoldsAndTheNextScreenGetsAWindow) {
  // With no screens the lock still takes effect, with no window; the next screen that appears gets
  // one.
  windows.setScreens({});
  kiosk->enterKiosk();
  EXPECT_TRUE(kiosk->isLocked());
  EXPECT_TRUE(windows.windows().empty());

  windows.setScreens({projector});
  scheduler.runUntilIdle();
  EXPECT_EQ(windows.coveredScreens(), std::vector<Screen>{projector});
}

TEST_F(KioskModeControllerTest, AnotherApplicationActivatedBringsTheLockBack) {
  storeAdminPassword("admin-password");
  kiosk->enterKiosk();
  const auto forwardBefore = windows.bringForwardCount();
  const auto frontOrdersBefore = windows.windows()[0].frontOrders;

  // The interception was lost: it comes back.
  interceptor.uninstall();
  // Another application's activation makes the controller bring itself forward once, order its
  // windows to the front once and reinstall the lost interception.
  windows.activateAnotherApplication();
  scheduler.runUntilIdle();
  EXPECT_EQ(windows.bringForwardCount(), forwardBefore + 1);
  EXPECT_EQ(windows.windows()[0].frontOrders, frontOrdersBefore + 1);
  expectLockedAndBlocked();

  // During the unlock window input stays released.
  pressHotkey();
  // While the unlock window is open, activation does not take input back.
  windows.activateAnotherApplication();
  scheduler.runUntilIdle();
  EXPECT_FALSE(interceptor.isActive());
  EXPECT_FALSE(kiosk->isInputBlocked());
  EXPECT_TRUE(kiosk->unlockRequested());
}

TEST_F(KioskModeControllerTest, LostPermissionKeepsTheWindowsWithInputNotBlocked) {
  storeAdminPassword("admin-password");
  kiosk->enterKiosk();
  pressHotkey();
  // The permission is withdrawn during the unlock window, so the relock at 60 s keeps the lock and
  // its windows but cannot block input, and shows the permission alert once.
  interceptor.setPermissionGranted(false);

  scheduler.advance(60s);
  EXPECT_TRUE(kiosk->isLocked());
  EXPECT_FALSE(kiosk->unlockRequested());
  EXPECT_FALSE(kiosk->isInputBlocked());
  EXPECT_EQ(windows.coveredScreens().size(), 2u);
  ASSERT_EQ(windows.headlessAlerts().shown().size(), 1u);
  EXPECT_EQ(windows.headlessAlerts().shown()[0].message, "需要輔助功能權限");

  // Once the permission is back, the next activation blocks input again.
  interceptor.setPermissionGranted(true);
  windows.activateAnotherApplication();
  scheduler.runUntilIdle();
  expectLockedAndBlocked();
}

TEST_F(KioskModeControllerTest, PersistedLockComesBackAfterOnePointTwoSeconds) {
  store.writeFlag(Keys::lockPersisted, true);
  // The restore only schedules: nothing is locked or logged until 1200 ms have passed.
  kiosk->restoreLockIfNeeded();
  scheduler.advance(1199ms);
  EXPECT_FALSE(kiosk->isLocked());
  EXPECT_TRUE(logs.empty());
  scheduler.advance(1ms);
  expectLockedAndBlocked();
  EXPECT_EQ(logs, std::vector<std::string>{restoreLog});
  EXPECT_EQ(lockChanges, std::vector<bool>{true});
}

TEST_F(KioskModeControllerTest, RestoreDoesNothingMoreWhenALockCommandCameFirst) {
  store.writeFlag(Keys::lockPersisted, true);
  kiosk->restoreLockIfNeeded();
  scheduler.advance(500ms);
  // A lock command at 500 ms comes first; when the restore runs at 1200 ms the controller is
  // already locked and adds no log line, no lock report and no window.
  kiosk->enterKiosk();
  scheduler.advance(1s);
  EXPECT_TRUE(kiosk->isLocked());
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(lockChanges, std::vector<bool>{true});
  EXPECT_EQ(windows.windows().size(), 2u);
}

TEST_F(KioskModeControllerTest, NothingToRestoreWithoutThePersistedFlag) {
  kiosk->restoreLockIfNeeded();
  scheduler.advance(2s);
  EXPECT_FALSE(kiosk->isLocked());
  EXPECT_TRUE(logs.empty());
}

TEST_F(KioskModeControllerTest, WorkLeftBehindByAGoneControllerDoesNothing) {
  storeAdminPassword("admin-password");
  kiosk->enterKiosk();
  kiosk->requestEmergencyUnlock();
  // Dropping the last reference removes the controller's window observers at once; the timers and
  // queued work it left behind must find it gone and do nothing.
  kiosk.reset();
  EXPECT_EQ(windows.observerCount(), 0u);

  interceptor.install();
  pressHotkey();
  windows.activateAnotherApplication();
  scheduler.advance(61s);
  // At 61 s, past the 60 s window, nothing is pending, and the flag written by enterKiosk is still
  // set, so the next start would restore the lock.
  EXPECT_EQ(scheduler.pendingCount(), 0u);
  EXPECT_TRUE(store.readFlag(Keys::lockPersisted)) << "a lock in force when the process ends stays";
}

}  // namespace

namespace {

TEST_F(KioskModeControllerTest, EveryChangeObserverHearsEachChangeAndMayLeaveWhileBeingTold) {
  int first = 0;
  int second = 0;
  KioskModeController::ChangeObserverToken leaving = 0;
  // The first observer removes itself from inside its own call, so it hears only enterKiosk, while
  // the second hears both the lock and the unlock; removal during notification must not skip the
  // others.
  leaving = kiosk->addChangeObserver([&] {
    ++first;
    kiosk->removeChangeObserver(leaving);
  });
  kiosk->addChangeObserver([&] { ++second; });
  kiosk->enterKiosk();
  kiosk->exitKiosk();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(observableChanges, 2);
}

TEST_F(KioskModeControllerTest, ALostInterceptionAndCoveredWindowsAreTakenBackWithinASecond) {
  kiosk->enterKiosk();
  const auto ordersBefore = windows.windows().front().frontOrders;
  interceptor.uninstall();  // another program took the keyboard
  // One reassert interval after the grab was lost, the controller has reinstalled the interception
  // and raised its windows again.
  scheduler.advance(KioskModeController::reassertInterval);
  EXPECT_TRUE(interceptor.isActive());
  EXPECT_TRUE(kiosk->isInputBlocked());
  EXPECT_GT(windows.windows().front().frontOrders, ordersBefore);

  kiosk->exitKiosk();
  // Reasserting is pending only while locked; unlocking leaves the scheduler empty.
  EXPECT_EQ(scheduler.pendingCount(), 0u);  // nothing more is reasserted once unlocked
}

TEST_F(KioskModeControllerTest, TheAlertForInputThatCannotBeBlockedIsTheOneTheProgramGives) {
  const orvessa::Alert own{.message = "無法鎖定", .informativeText = "why", .buttons = {"好"}};
  // An alert passed as inputBlockingAlert replaces the default permission alert; the refused lock
  // is otherwise unchanged.
  auto withOwnAlert = KioskModeController::create({.mainQueue = mainQueue,
                                                   .config = config,
                                                   .windowSystem = windows,
                                                   .interceptor = interceptor,
                                                   .systemActions = systemActions,
                                                   .inputBlockingAlert = own});
  interceptor.setPermissionGranted(false);
  withOwnAlert->enterKiosk();
  scheduler.runUntilIdle();
  ASSERT_EQ(windows.headlessAlerts().shown().size(), 1u);
  EXPECT_EQ(windows.headlessAlerts().shown()[0].message, "無法鎖定");
  EXPECT_FALSE(withOwnAlert->isLocked());
}

TEST_F(KioskModeControllerTest,
       OnWaylandWithoutTheGuardTheLockCoversTheScreensAndSaysInputIsFree) {
  // The interceptor refuses with a reason as an unguarded desktop; the lock still covers the
  // screens, persists and reports, but counts as partial, and the reason appears in the log, the
  // outcome and the alert.
  interceptor.refuseAsUnguardedDesktop("guard not installed");
  kiosk->enterKiosk();
  EXPECT_TRUE(kiosk->isLocked());
  EXPECT_FALSE(kiosk->isInputBlocked());
  EXPECT_EQ(windows.coveredScreens(), (std::vector<Screen>{leftScreen, rightScreen}));
  EXPECT_TRUE(store.readFlag(Keys::lockPersisted));
  EXPECT_EQ(lockChanges, std::vector<bool>{true});
  EXPECT_EQ(logs, std::vector<std::string>{"鎖定只遮蓋了螢幕，鍵盤與滑鼠未被屏蔽（guard not installed）"});
  EXPECT_EQ(kiosk->lockOutcome().text(), "partial: input not blocked (guard not installed)");

  scheduler.runUntilIdle();
  const auto& alerts = windows.headlessAlerts().shown();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "鎖定未屏蔽鍵盤與滑鼠");
  EXPECT_NE(alerts[0].informativeText.find("guard not installed"), std::string::npos);

  // Told once: neither the one-second raise, nor another program activated, nor the end of an
  // unlock window alerts again, and the windows keep coming back to the front.
  const auto ordersBefore = windows.windows().front().frontOrders;
  windows.activateAnotherApplication();
  scheduler.advance(3 * KioskModeController::reassertInterval);
  EXPECT_EQ(windows.headlessAlerts().shown().size(), 1u);
  EXPECT_GT(windows.windows().front().frontOrders, ordersBefore);
  EXPECT_FALSE(kiosk->isInputBlocked());

  kiosk->exitKiosk();
  expectUnlocked();
}

TEST_F(KioskModeControllerTest, ALockWithNoScreenIsKeptAndSaysSoUntilAScreenComes) {
  // A lock with no screen to cover is still in force, persisted and blocking input; its outcome is
  // partial until a screen appears and is covered, then it reads locked.
  windows.setScreens({});
  kiosk->enterKiosk();
  expectLockedAndBlocked();
  EXPECT_TRUE(store.readFlag(Keys::lockPersisted));
  EXPECT_EQ(logs, std::vector<std::string>{
                      "鎖定已生效，但這台電腦沒有可覆蓋的螢幕（無顯示器）：畫面未被遮蓋，鎖定狀態照常保存"});
  EXPECT_EQ(kiosk->lockOutcome().text(), "partial: no screen covered (no display)");

  windows.setScreens({projector});
  scheduler.runUntilIdle();
  EXPECT_EQ(windows.coveredScreens(), std::vector<Screen>{projector});
  EXPECT_EQ(kiosk->lockOutcome().text(), "locked");
}

// Where the screens are the session agents' (the service), the lock says why it covers none in
// the window system's words, and losing the last screen again leaves the lock in force.
TEST_F(KioskModeControllerTest, ALockWithNoScreenSaysWhyInTheWindowSystemsWords) {
  windows.setScreens({});
  // The first text of the reason goes into the outcome the teacher reads, the second into the
  // local log line.
  windows.setNoScreenReason({"no session agent", "沒有學生端連線"});
  kiosk->enterKiosk();
  EXPECT_EQ(logs, std::vector<std::string>{
                      "鎖定已生效，但這台電腦沒有可覆蓋的螢幕（沒有學生端連線）：畫面未被遮蓋，鎖定狀態照常保存"});
  EXPECT_EQ(kiosk->lockOutcome().text(), "partial: no screen covered (no session agent)");

  windows.setScreens({projector});
  scheduler.runUntilIdle();
  EXPECT_EQ(kiosk->lockOutcome().text(), "locked");

  // Losing the last screen again leaves the lock in force and turns the outcome back to partial
  // with the same reason.
  windows.setScreens({});
  scheduler.runUntilIdle();
  expectLockedAndBlocked();
  EXPECT_EQ(kiosk->lockOutcome().text(), "partial: no screen covered (no session agent)");
}

TEST_F(KioskModeControllerTest, AWindowRaisedOverTheLockIsCoveredAgainWithoutWaitingForTheTimer) {
  kiosk->enterKiosk();
  const auto ordersBefore = windows.windows().front().frontOrders;
  // A window raised over the lock is answered as soon as the queue drains, with no time advanced,
  // and both the first and last lock windows are raised.
  windows.raiseAnotherWindow();
  scheduler.runUntilIdle();  // no time passes
  EXPECT_GT(windows.windows().front().frontOrders, ordersBefore);
  EXPECT_GT(windows.windows().back().frontOrders, ordersBefore);

  kiosk->exitKiosk();
  const auto ordersAfter = windows.windows().front().frontOrders;
  windows.raiseAnotherWindow();
  scheduler.runUntilIdle();
  EXPECT_EQ(windows.windows().front().frontOrders, ordersAfter) << "unlocked: nothing is raised";
}

TEST(LockOutcomeTest, TextsTheTeacherReads) {
  using orvessa::LockOutcome;
  struct Case {
    LockOutcome outcome;
    std::string text;
  };
  // text() gives the kind, then for a partial or refused kind a colon and the reasons joined by ";
  // "; locked with no reasons is just "locked".
  const std::vector<Case> cases{
      {{LockOutcome::Kind::locked, {}}, "locked"},
      {{LockOutcome::Kind::partial, {"input not blocked (guard not installed)"}},
       "partial: input not blocked (guard not installed)"},
      {{LockOutcome::Kind::partial, {"no screen covered (no display)", "input not blocked"}},
       "partial: no screen covered (no display); input not blocked"},
      {{LockOutcome::Kind::refused, {"keyboard grab refused: another program holds it"}},
       "refused: keyboard grab refused: another program holds it"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome.text(), c.text);
}

}  // namespace

// The application shell: the tray menu's titles in each state, the quit paths through the quit
// guard, and the settings request from the menu.

#include <QAction>
#include <QMenu>
#include <QStringList>

#include "guard/AdminPasswordCheck.h"
#include "guard/KioskModeController.h"
#include "guard/LocalQuitApproval.h"
#include "ui/MenuBarManager.h"
#include "ui/StudentAppDelegate.h"
#include "ui/StudioFixture.h"
#include "ui/ZevraStudentStudioView.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

// Replaces termination and raising the window with counters, and captures the power-off handler,
// so the quit paths can be counted without ending the test process.
class StudentAppDelegateTest : public StudioFixture {
 protected:
  StudentAppDelegateTest() {
    // The window's close asks the delegate, and `close()` returns its verdict, as the refused-quit
    // test checks.
    window.onQuitRequested = [this] { return delegate.requestTermination(); };
    // The tray item is attached only on the first show. That is why the menu bar has no status
    // item until `show()`.
    window.onFirstShown = [this] { delegate.attach(node, appState); };
  }

  // Builds a fresh menu through the same update hook the tray uses. Separators are recorded as a
  // dash so whole menus compare as plain lists.
  QStringList menuTitles() {
    QMenu menu;
    menuBar.menuNeedsUpdate(menu);
    QStringList titles;
    for (const QAction* action : menu.actions()) {
      titles << (action->isSeparator() ? QString("—") : action->text());
    }
    return titles;
  }
  void setPassword() { kioskConfig.setAdminPassword("classroom-1", std::nullopt); }
  // The button index counts from the prompt's first button. In these prompts index 1 is cancel,
  // and `field` is the text typed into the secure field.
  AlertResponse answer(std::size_t button, std::string field = {}) {
    return AlertResponse{button, std::move(field)};
  }

  MenuBarManager menuBar;
  // Declared before `delegate`, because members are built in declaration order and the delegate's
  // services refer to it.
  LocalQuitApproval quitApproval{quitGuard, passwordCheck};
  int terminations = 0;
  int windowRaises = 0;
  std::function<void(bool)> powerOffHandler;
  StudentAppDelegate delegate{{
      .quitGuard = quitGuard,
      .quitApproval = quitApproval,
      .menuBar = menuBar,
      .terminate = [this] { ++terminations; },
      .showMainWindow = [this] { ++windowRaises; },
      .watchPowerOff = [this](std::function<void(bool)> handler) { powerOffHandler = handler; },
      .settingsGate = settingsGate,
  }};
  // Declared last, so it is destroyed first, before the delegate and menu bar it calls back into.
  ZevraStudentStudioView window{*context};
};

TEST_F(StudentAppDelegateTest, TheTrayMenuExistsOnceTheWindowIsShownAndShowsTheStateOfTheMoment) {
  // No tray item before the window has been shown once.
  EXPECT_FALSE(menuBar.hasStatusItem());
  window.show();
  settle();
  ASSERT_TRUE(menuBar.hasStatusItem());
  const QStringList rest{"啟用中繼節點模式", "—", "開啟主視窗", "進階設定", "—", "退出 Orvessa"};
  // With no teacher, the first two items are the waiting status and the unlocked state, followed
  // by the fixed items.
  EXPECT_EQ(menuTitles(), QStringList({"○ 等待教師連線…", "屏幕未鎖定"}) + rest);

  auto first = connectTeacher();
  auto second = connectTeacher();
  receive(*first, CommandType::lock);
  // Both links are counted, and a lock from either one flips the lock line.
  EXPECT_EQ(menuTitles(), QStringList({"● 2 位教師已連線", "屏幕已鎖定"}) + rest);

  // Where the desktop has no tray, the window's own menu holds the same items.
  menuBar.attachToWindowMenu(window.windowMenu());
  // The signal is emitted by hand because the menu is never opened in the offscreen test. Its
  // items must then match the tray menu's.
  emit window.windowMenu().aboutToShow();
  QStringList windowTitles;
  for (const QAction* action : window.windowMenu().actions()) {
    windowTitles << (action->isSeparator() ? QString("—") : action->text());
  }
  EXPECT_EQ(windowTitles, menuTitles());

  // A second attach keeps the one tray item.
  QMenu* trayMenu = menuBar.statusMenu();
  // Attaching again must reuse the existing tray menu, not add a second item.
  delegate.attach(node, appState);
  EXPECT_EQ(menuBar.statusMenu(), trayMenu);

  // Both shared owners of the node view held here are dropped. The menu then builds no items at
  // all.
  node.reset();
  context->node.reset();
  EXPECT_TRUE(menuTitles().isEmpty());  // the node is gone: an empty menu
}

TEST_F(StudentAppDelegateTest, TheSettingsItemOpensTheWindowOnTheSecurityTab) {
  window.show();
  settle();
  // Starts on another tab, so that the move to the security tab can be observed.
  window.selectTab(ZevraStudentTab::about);
  QMenu menu;
  menuBar.menuNeedsUpdate(menu);
  const auto actions = menu.actions();
  const auto settings = std::find_if(actions.begin(), actions.end(),
                                     [](QAction* action) { return action->text() == "進階設定"; });
  ASSERT_NE(settings, actions.end());
  (*settings)->trigger();
  EXPECT_EQ(window.selectedTab(), ZevraStudentTab::security);
  // The settings request switches the window's tab but leaves the shared app state's tab at home.
  EXPECT_EQ(appState.tab(), OrvessaTab::home);
  EXPECT_EQ(windowRaises, 1);
}

TEST_F(StudentAppDelegateTest, TheRelayItemSwitchesRelayModeOnAndOff) {
  window.show();
  settle();
  // An ASSERT failing inside this void lambda only returns from the lambda, so the test carries on
  // and reports the later expectations too.
  const auto trigger = [this](const QString& title) {
    QMenu menu;
    menuBar.menuNeedsUpdate(menu);
    const auto actions = menu.actions();
    const auto item = std::find_if(actions.begin(), actions.end(),
                                   [&](QAction* action) { return action->text() == title; });
    ASSERT_NE(item, actions.end()) << title.toStdString();
    EXPECT_TRUE((*item)->isEnabled());
    (*item)->trigger();
    settle();
  };
  // Set beforehand to check that the tray item changes relay mode only.
  listener->setRelayDualDisplay(true);
  trigger("啟用中繼節點模式");
  EXPECT_TRUE(listener->isRelayMode());
  EXPECT_TRUE(listener->isRelayDualDisplay()) << "the item leaves the dual-display choice alone";
  // In relay mode the status line becomes the relay summary and the third item turns into the
  // switch-off item.
  EXPECT_EQ(menuTitles().mid(0, 3),
            QStringList({"● 中繼模式：上行 待命 · 下游 0 台", "屏幕未鎖定", "關閉中繼節點模式"}));
  trigger("關閉中繼節點模式");
  EXPECT_FALSE(listener->isRelayMode());
  EXPECT_EQ(menuTitles()[2], "啟用中繼節點模式");
}

TEST_F(StudentAppDelegateTest, WithoutAPasswordAQuitIsRefusedWithTheHint) {
  window.show();
  settle();
  // With no admin password set, every quit is refused with the hint and nothing is terminated.
  EXPECT_FALSE(window.close());
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].message, "無法退出");
  EXPECT_EQ(alerts.shown[0].informativeText, QuitGuard::notConfiguredHint);
  EXPECT_EQ(terminations, 0);
  EXPECT_TRUE(window.isVisible());
}

TEST_F(StudentAppDelegateTest, TheMenusQuitAsksOnceAndTheQuitThatFollowsPassesWithoutASecondPrompt) {
  setPassword();
  window.show();
  settle();
  // Cancelling ends the quit without termination.
  alerts.answers.push_back(answer(1));  // 取消
  delegate.mbQuit();
  EXPECT_EQ(terminations, 0);
  // A wrong password is followed by a separate alert reporting it.
  alerts.answers.push_back(answer(0, "wrong-one"));
  delegate.mbQuit();
  EXPECT_EQ(terminations, 0);
  EXPECT_EQ(alerts.shown.back().message, "密碼錯誤");

  alerts.answers.push_back(answer(0, "classroom-1"));
  delegate.mbQuit();
  EXPECT_EQ(terminations, 1);
  // After an approved quit, the termination check that follows passes without showing another
  // prompt.
  const auto prompts = alerts.shown.size();
  EXPECT_TRUE(delegate.applicationShouldTerminate());
  EXPECT_EQ(alerts.shown.size(), prompts);
}

TEST_F(StudentAppDelegateTest, ClosingTheWindowAsksForThePasswordLikeCtrlQ) {
  setPassword();
  window.show();
  settle();
  alerts.answers.push_back(answer(0, "classroom-1"));
  // Closing the window goes through the same password prompt, with a secure field and its
  // placeholder.
  EXPECT_TRUE(window.close());
  EXPECT_EQ(alerts.shown.at(0).message, "需要密碼才能退出");
  ASSERT_TRUE(alerts.shown.at(0).secureField.has_value());
  EXPECT_EQ(alerts.shown.at(0).secureField->placeholder, "退出密碼");
  EXPECT_EQ(terminations, 1);
}

TEST_F(StudentAppDelegateTest, ASystemPowerOffPassesWithoutAPromptUntilItIsCalledOff) {
  setPassword();
  // Launching registers the power-off watcher, which hands its handler to the fixture.
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(powerOffHandler);
  // While the system is powering off, a quit passes with no prompt.
  powerOffHandler(true);
  EXPECT_TRUE(delegate.requestTermination());
  EXPECT_TRUE(alerts.shown.empty());

  powerOffHandler(false);
  // Once the power-off is called off, quitting prompts again. With no scripted answer the alert
  // returns its last button, cancel, so the quit fails.
  EXPECT_FALSE(delegate.requestTermination());  // a user's quit again: asked, and cancelled
  EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(StudentAppDelegateTest, WrongQuitPasswordsPauseTheChecksForTheSettingsToo) {
  setPassword();
  // Uses up the free attempts with wrong answers. The fixture's single `passwordCheck` is shared
  // by the quit approval and the settings prompts, so the pause covers both.
  for (int attempt = 0; attempt < KioskModeController::freeUnlockAttempts; ++attempt) {
    alerts.answers.push_back(answer(0, "wrong-one"));
    delegate.mbQuit();
  }
  // The right password is not even looked at during the pause, here or in a settings prompt.
  alerts.answers.push_back(answer(0, "classroom-1"));
  delegate.mbQuit();
  EXPECT_EQ(terminations, 0);
  EXPECT_EQ(passwordCheck.check(std::string("classroom-1")), AdminPasswordCheck::Result::paused);

  // Moving the manual clock past the first pause lets the right password through.
  scheduler.advance(KioskModeController::firstUnlockPause);
  alerts.answers.push_back(answer(0, "classroom-1"));
  delegate.mbQuit();
  EXPECT_EQ(terminations, 1);
}

}  // namespace

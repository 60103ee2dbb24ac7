// The lock screen follows the lock controller: the notice or the broadcast, the unlock panel and
// its rules, the hints, and the warning when input cannot be blocked.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "guard/KioskModeController.h"
#include "node/RemoteLockModel.h"
#include "ui/BroadcastVideoSurface.h"
#include "ui/KioskLockView.h"
#include "ui/StudioFixture.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

// The view takes the fixture's kiosk controller and frame delivery. It is sized to its minimum and
// shown so that isVisibleTo reflects the layout.
class KioskLockViewTest : public StudioFixture {
 protected:
  KioskLockViewTest() {
    view.resize(KioskLockView::minimumWidth, KioskLockView::minimumHeight);
    view.show();
  }
  // A missing widget is reported by name, but the pointer is still dereferenced.
  template <typename Widget>
  Widget& child(const char* name) {
    auto* found = view.findChild<Widget*>(name);
    EXPECT_NE(found, nullptr) << name;
    return *found;
  }
  // Visibility is judged relative to the view, so it does not depend on a real screen.
  bool shown(const char* name) { return child<QWidget>(name).isVisibleTo(&view); }
  // settle lets the controller's queued changes reach the view before anything is checked.
  void lock() {
    kiosk->enterKiosk();
    settle();
  }
  void pressEmergency() {
    child<QPushButton>("emergencyUnlock").click();
    settle();
  }
  // Emits returnPressed rather than clicking unlockButton, so this helper exercises the Enter
  // path.
  void typeAndSubmit(const QString& password) {
    child<QLineEdit>("unlockPassword").setText(password);
    emit child<QLineEdit>("unlockPassword").returnPressed();
    settle();
  }

  KioskLockView view{kiosk, frameDelivery};
};

// Locked with no broadcast, the notice and its emergency button fill the window. Once a stream
// starts and a picture arrives, the surface replaces them and the button is hidden.
TEST_F(KioskLockViewTest, TheNoticeOrTheBroadcastFillsTheWindow) {
  lock();
  EXPECT_TRUE(child<QPushButton>("emergencyUnlock").isVisibleTo(&view));
  EXPECT_FALSE(view.surface()->isVisibleTo(&view));
  EXPECT_FALSE(shown("passwordPanel"));
  EXPECT_FALSE(shown("bottomNotice"));  // input blocked, no hint

  auto teacher = connectTeacher();
  receive(*teacher, CommandType::streamStart);
  deliverPicture(64, 36, 0, 200, 0);
  EXPECT_TRUE(view.surface()->isVisibleTo(&view));
  EXPECT_NE(view.surface()->picture(), nullptr);
  EXPECT_FALSE(child<QPushButton>("emergencyUnlock").isVisibleTo(&view));
}

// With no admin password configured, pressing the button opens no panel and only shows the hint
// telling the student to wait for the teacher.
TEST_F(KioskLockViewTest, WithoutAPasswordTheEmergencyButtonOnlyShowsTheHint) {
  lock();
  pressEmergency();
  EXPECT_FALSE(shown("passwordPanel"));
  EXPECT_TRUE(shown("bottomNotice"));
  EXPECT_EQ(child<QLabel>("bottomHint").text(),
            "未設定本地管理員密碼，無法緊急解鎖；請由教師下發解鎖指令。");
}

// The panel takes the keyboard focus when it opens. A wrong password relocks and empties the
// field. The error stays shown on the next panel until the right password unlocks.
TEST_F(KioskLockViewTest, AWrongPasswordRelocksAndIsRememberedUntilTheRightOne) {
  kioskConfig.setAdminPassword("classroom-1", std::nullopt);
  lock();
  pressEmergency();
  ASSERT_TRUE(shown("passwordPanel"));
  EXPECT_FALSE(shown("passwordError"));
  EXPECT_EQ(child<QLabel>("panelHint").text(), "請輸入本地管理員密碼（60 秒內未輸入將自動重新鎖定）");
  EXPECT_EQ(QApplication::focusWidget(), &child<QLineEdit>("unlockPassword"));

  typeAndSubmit("not-it");
  EXPECT_TRUE(kiosk->isLocked());
  EXPECT_FALSE(shown("passwordPanel"));
  EXPECT_TRUE(child<QLineEdit>("unlockPassword").text().isEmpty());
  EXPECT_TRUE(child<QLabel>("bottomHint").text().startsWith("密碼錯誤，已恢復鎖定"));

  pressEmergency();
  EXPECT_TRUE(shown("passwordError"));  // still said, on the next unlock window
  child<QLineEdit>("unlockPassword").setText("classroom-1");
  child<QPushButton>("unlockButton").click();
  settle();
  EXPECT_FALSE(kiosk->isLocked());
  EXPECT_FALSE(view.showsError());
}

// An empty submission is treated like a wrong password: the view stays locked and shows the error.
TEST_F(KioskLockViewTest, AnEmptySubmissionRelocks) {
  kioskConfig.setAdminPassword("classroom-1", std::nullopt);
  lock();
  pressEmergency();
  typeAndSubmit("");
  EXPECT_TRUE(kiosk->isLocked());
  EXPECT_TRUE(view.showsError());
}

// The scheduler's time is advanced by hand. One millisecond short of unlockWindowDuration the
// panel is still open; the final millisecond closes it, blocks input again and shows the timeout
// hint.
TEST_F(KioskLockViewTest, SixtySilentSecondsCloseThePanelAndLockAgain) {
  kioskConfig.setAdminPassword("classroom-1", std::nullopt);
  lock();
  pressEmergency();
  ASSERT_TRUE(shown("passwordPanel"));
  scheduler.advance(KioskModeController::unlockWindowDuration - 1ms);
  settle();
  EXPECT_TRUE(shown("passwordPanel"));
  scheduler.advance(1ms);
  settle();
  EXPECT_FALSE(shown("passwordPanel"));
  EXPECT_EQ(child<QLabel>("bottomHint").text(), "已逾時，重新鎖定");
  EXPECT_TRUE(kiosk->isInputBlocked());
}

// Permission is withdrawn while the panel is open, so the relock at the timeout cannot block
// input. The warning then appears with the hotkey, and the status label reads "Input not blocked".
TEST_F(KioskLockViewTest, WhenInputCannotBeBlockedTheWarningSaysWhyUntilThePanelOpens) {
  kioskConfig.setAdminPassword("classroom-1", std::nullopt);
  lock();
  interceptor.setPermissionGranted(false);
  pressEmergency();  // the interceptor is removed while the panel is open
  EXPECT_FALSE(shown("bottomNotice"));
  scheduler.advance(KioskModeController::unlockWindowDuration);
  settle();  // relocking finds no way to block input
  EXPECT_FALSE(kiosk->isInputBlocked());
  EXPECT_TRUE(shown("bottomNotice"));
  EXPECT_TRUE(shown("blockedWarning"));
  EXPECT_TRUE(child<QLabel>("blockedWarning").text().contains("Super+Shift+U"));
  EXPECT_EQ(child<QLabel>("inputBlocked").text(), "Input not blocked");
}

// The interceptor's refusal reason appears in parentheses in the warning.
TEST_F(KioskLockViewTest,
       OnWaylandWithoutTheGuardTheLockScreenSaysInputIsNotBlockedAndWhy) {
  interceptor.refuseAsUnguardedDesktop("guard not installed");
  lock();
  ASSERT_TRUE(kiosk->isLocked());
  EXPECT_TRUE(shown("blockedWarning"));
  EXPECT_EQ(child<QLabel>("blockedWarning").text(), "⚠ 鍵盤與滑鼠未被屏蔽（guard not installed）");
  EXPECT_EQ(child<QLabel>("inputBlocked").text(), "Input not blocked");
}

// In a session agent the lock is the service's: the view's buttons become requests to it, and
// whether a password was right is known only from the service's next state.
class AgentLockViewTest : public ::testing::Test {
 protected:
  // Only sizes and shows the view; everything else is built by the member initialisers below.
  AgentLockViewTest() {
    view.resize(KioskLockView::minimumWidth, KioskLockView::minimumHeight);
    view.show();
  }
  // inputBlocked is derived as locked && !unlockRequested. For example, state(true, true) sends
  // inputBlocked false, because input is open while the unlock panel is.
  void state(bool locked, bool unlockRequested, std::string hint = {}) {
    AgentControlMessage message(AgentControlMessage::Kind::state, {{"unlockHint", std::move(hint)}});
    message.setFlag("locked", locked);
    message.setFlag("unlockRequested", unlockRequested);
    message.setFlag("inputBlocked", locked && !unlockRequested);
    model->applyState(message);
    QApplication::processEvents();
  }
  // Dereferences the lookup without a null check.
  bool shown(const char* name) { return view.findChild<QWidget*>(name)->isVisibleTo(&view); }
  void typeAndSubmit(const QString& password) {
    auto* field = view.findChild<QLineEdit*>("unlockPassword");
    field->setText(password);
    emit field->returnPressed();
    QApplication::processEvents();
  }

  // The offscreen application is declared first because members are built in declaration order,
  // and the QApplication must exist before the view's widgets.
  QApplication& application = offscreenApplication();
  // The model hands every request to this callback, which records it and reports it as sent.
  std::vector<AgentControlMessage> sent;
  std::shared_ptr<RemoteLockModel> model =
      std::make_shared<RemoteLockModel>([this](const AgentControlMessage& message) {
        sent.push_back(message);
        return true;
      });
  // No frame delivery is passed in the agent's case.
  KioskLockView view{model, nullptr};
};

// The view decides nothing itself: the buttons only send requests, and panel, error and hint all
// follow the states the test applies.
TEST_F(AgentLockViewTest, TheButtonsAskTheServiceAndItsNextStateSaysWhetherThePasswordWasRight) {
  state(true, false);
  view.findChild<QPushButton*>("emergencyUnlock")->click();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, AgentControlMessage::Kind::emergencyUnlock);
  EXPECT_FALSE(shown("passwordPanel"));  // until the service opens the unlock window

  state(true, true, "請輸入本地管理員密碼（60 秒內未輸入將自動重新鎖定）");
  ASSERT_TRUE(shown("passwordPanel"));
  typeAndSubmit("not-it");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].kind, AgentControlMessage::Kind::submitUnlock);
  EXPECT_EQ(sent[1].text("password"), "not-it");
  EXPECT_TRUE(view.findChild<QLineEdit*>("unlockPassword")->text().isEmpty());
  // A submit only sends the password. No error is shown until a state carrying the wrong-password
  // hint arrives.
  EXPECT_FALSE(view.showsError());  // not answered yet

  state(true, false, "密碼錯誤，已恢復鎖定（再次按 Super+Shift+U 重試）");
  EXPECT_TRUE(view.showsError());
  EXPECT_FALSE(shown("passwordPanel"));
  EXPECT_EQ(view.findChild<QLabel*>("bottomHint")->text(),
            "密碼錯誤，已恢復鎖定（再次按 Super+Shift+U 重試）");

  state(true, true);
  // The error from the last answer is still shown when the service reopens the panel. It clears
  // only once an unlocked state arrives.
  EXPECT_TRUE(shown("passwordError"));  // still said, on the next unlock window
  typeAndSubmit("classroom-1");
  state(false, false);
  EXPECT_FALSE(view.showsError());
}

}  // namespace

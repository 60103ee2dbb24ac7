/*
 * Tests whether the application may quit. The pure decideQuit table comes first, then QuitGuard
 * driven through ScriptedAlerts, which records every alert and answers from a queue. Quits from
 * the system, recorded with systemIsShuttingDown, pass with no dialog. A user's quit gets a
 * password prompt when a password is configured and a warning when none is. The fixture's verifier
 * records every password it is handed, so each test can see whether an answer ever reached
 * verification. The last case uses the headless presenter, where the quit is cancelled without the
 * verifier ever running.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard/QuitGuard.h"
#include "ScriptedAlerts.h"
#include "platform/headless/HeadlessAlertPresenter.h"

namespace {

using orvessa::Alert;
using orvessa::AlertResponse;
using orvessa::QuitDecision;
using orvessa::QuitGuard;
using orvessa::QuitOrigin;

using orvessa::test::ScriptedAlerts;

// Members are built in declaration order, so alerts exists before guard is constructed from it;
// every test gets a fresh pair.
struct QuitGuardTest : ::testing::Test {
  ScriptedAlerts alerts;
  QuitGuard guard{alerts};
  std::vector<std::string> verified;
  // Records each password, then accepts only "admin-password", so an empty verified proves the
  // prompt never reached verification.
  QuitGuard::Verifier verifier = [this](std::string_view password) {
    verified.emplace_back(password);
    return password == "admin-password";
  };

  // Only hasConfigured varies between calls; the app name and the not-configured hint are always
  // the guard's own.
  bool askToQuit(bool hasConfigured) {
    return guard.shouldAllowQuit(QuitGuard::appName, hasConfigured, verifier,
                                 QuitGuard::notConfiguredHint);
  }
};

// System origins allow whatever the flags say. A user origin allows when authorized, asks when
// configured, and refuses otherwise; for example keyboardShortcut with false, false gives
// refuseWithoutPassword.
TEST(QuitDecisionTest, SystemQuitsPassAndUserQuitsNeedThePassword) {
  struct Case {
    QuitOrigin origin;
    bool authorized;
    bool configured;
    QuitDecision decision;
  };
  const std::vector<Case> cases = {
      {QuitOrigin::systemShutdown, false, false, QuitDecision::allow},
      {QuitOrigin::sessionEnd, false, false, QuitDecision::allow},
      {QuitOrigin::serviceStop, false, true, QuitDecision::allow},
      {QuitOrigin::windowClose, true, false, QuitDecision::allow},
      {QuitOrigin::menuQuit, true, true, QuitDecision::allow},
      {QuitOrigin::windowClose, false, true, QuitDecision::askForPassword},
      {QuitOrigin::menuQuit, false, true, QuitDecision::askForPassword},
      {QuitOrigin::keyboardShortcut, false, true, QuitDecision::askForPassword},
      {QuitOrigin::keyboardShortcut, false, false, QuitDecision::refuseWithoutPassword},
      {QuitOrigin::windowClose, false, false, QuitDecision::refuseWithoutPassword},
  };
  for (const auto& c : cases) {
    // The origin is printed as its int so a failing row can be found.
    EXPECT_EQ(orvessa::decideQuit(c.origin, c.authorized, c.configured), c.decision)
        << static_cast<int>(c.origin) << " authorized=" << c.authorized
        << " configured=" << c.configured;
  }
}

// Each origin uses a fresh guard and alerts, so the flag set by one iteration cannot carry over
// into the next.
TEST_F(QuitGuardTest, SystemShutdownPassesWithoutADialogEvenWithoutAPassword) {
  for (const auto origin :
       {QuitOrigin::systemShutdown, QuitOrigin::sessionEnd, QuitOrigin::serviceStop}) {
    ScriptedAlerts freshAlerts;
    QuitGuard freshGuard(freshAlerts);
    EXPECT_FALSE(freshGuard.isSystemPowerOffRequest());
    freshGuard.systemIsShuttingDown(origin);
    EXPECT_TRUE(freshGuard.isSystemPowerOffRequest());
    // hasConfigured is false here, which would refuse a user's quit; the recorded shutdown lets it
    // pass, and no alert is shown at all.
    EXPECT_TRUE(freshGuard.shouldAllowQuit(QuitGuard::appName, false, verifier,
                                           QuitGuard::notConfiguredHint));
    EXPECT_TRUE(freshAlerts.shown.empty());
  }
}

TEST_F(QuitGuardTest, CancelledShutdownGuardsUserQuitsAgain) {
  guard.systemIsShuttingDown(QuitOrigin::systemShutdown);
  // Cancelling a shutdown clears the flag, so the quit that follows is refused as a user's quit
  // again.
  guard.systemShutdownCancelled();
  EXPECT_FALSE(guard.isSystemPowerOffRequest());
  EXPECT_FALSE(askToQuit(false));

  // A service stop cannot be called off.
  guard.systemIsShuttingDown(QuitOrigin::serviceStop);
  guard.systemShutdownCancelled();
  // The serviceStop flag survives systemShutdownCancelled.
  EXPECT_TRUE(guard.isSystemPowerOffRequest());

  // A user's path is not a system request.
  QuitGuard other(alerts);
  // A user origin handed to systemIsShuttingDown does not set the flag.
  other.systemIsShuttingDown(QuitOrigin::menuQuit);
  EXPECT_FALSE(other.isSystemPowerOffRequest());
}

TEST_F(QuitGuardTest, WithoutAPasswordTheUserCannotQuit) {
  // No password is configured: one warning with a single button is shown, and the verifier is
  // never called.
  EXPECT_FALSE(askToQuit(false));
  ASSERT_EQ(alerts.shown.size(), 1u);
  const Alert& alert = alerts.shown[0];
  EXPECT_EQ(alert.style, Alert::Style::warning);
  EXPECT_EQ(alert.message, "無法退出");
  EXPECT_EQ(alert.informativeText,
            "尚未設定管理員密碼。\n請先在主視窗「安全防護」分頁的「本地管理員密碼」設定"
            "（系統匣選單的「進階設定」會直接開到這裡），才能退出。");
  EXPECT_EQ(alert.buttons, std::vector<std::string>{"好"});
  EXPECT_TRUE(verified.empty());
}

TEST_F(QuitGuardTest, RightPasswordQuitsAndAConfirmedMenuQuitIsNotAskedAgain) {
  // Button 0 is the first button, the quit button, and the field holds the password the verifier
  // accepts.
  alerts.answers.push_back({.buttonIndex = 0, .fieldText = "admin-password"});
  EXPECT_TRUE(askToQuit(true));
  ASSERT_EQ(alerts.shown.size(), 1u);
  const Alert& prompt = alerts.shown[0];
  EXPECT_EQ(prompt.style, Alert::Style::warning);
  EXPECT_EQ(prompt.message, "需要密碼才能退出");
  EXPECT_EQ(prompt.informativeText,
            "「Orvessa 學生端」已啟用退出保護。\n請輸入密碼以允許退出。\n\n"
            "（系統關機 / 重新啟動不受此限制）");
  EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"退出", "取消"}));
  ASSERT_TRUE(prompt.secureField.has_value());
  EXPECT_EQ(prompt.secureField->placeholder, "退出密碼");
  EXPECT_EQ(prompt.secureField->width, 240);
  EXPECT_EQ(prompt.secureField->height, 24);
  EXPECT_EQ(verified, std::vector<std::string>{"admin-password"});

  // The menu's Quit authorises the quit it just confirmed; the application's own question
  // that follows is answered without a second dialog.
  guard.authorizeQuit();
  // No answer is queued, so a second dialog would still be answered and recorded; the count
  // staying at 1 shows no dialog was shown.
  EXPECT_TRUE(askToQuit(true));
  EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST_F(QuitGuardTest, WrongPasswordIsSaidAndCancelsWithoutRetry) {
  // Only one answer is scripted. A wrong password adds a critical alert and returns false; a retry
  // prompt would have been a third alert.
  alerts.answers.push_back({.buttonIndex = 0, .fieldText = "guess"});
  EXPECT_FALSE(askToQuit(true));
  ASSERT_EQ(alerts.shown.size(), 2u);
  EXPECT_EQ(alerts.shown[1].style, Alert::Style::critical);
  EXPECT_EQ(alerts.shown[1].message, "密碼錯誤");
  EXPECT_EQ(alerts.shown[1].informativeText, "無法退出。請再試一次。");
  EXPECT_EQ(alerts.shown[1].buttons, std::vector<std::string>{"好"});
  // A failed attempt leaves the guard unauthorized, so the next quit is asked again.
  EXPECT_FALSE(guard.isAuthorizedToQuit());
}

TEST_F(QuitGuardTest, CancelNeverChecksThePassword) {
  // Button 1 cancels even though the field holds the right password, and the verifier is never
  // handed it.
  alerts.answers.push_back({.buttonIndex = 1, .fieldText = "admin-password"});
  EXPECT_FALSE(askToQuit(true));
  EXPECT_TRUE(verified.empty());
  EXPECT_EQ(alerts.shown.size(), 1u);
}

TEST(HeadlessQuitGuardTest, NobodyAtTheScreenCancelsTheQuit) {
  orvessa::HeadlessAlertPresenter alerts;
  QuitGuard guard(alerts);
  bool checked = false;
  // The headless presenter's answer to the prompt leads to a refusal, and the verifier is never
  // reached, as checked shows.
  EXPECT_FALSE(guard.shouldAllowQuit(
      QuitGuard::appName, true,
      [&](std::string_view) {
        checked = true;
        return true;
      },
      QuitGuard::notConfiguredHint));
  EXPECT_FALSE(checked);
  ASSERT_EQ(alerts.shown().size(), 1u);
  EXPECT_EQ(alerts.shown()[0].message, "需要密碼才能退出");
}

}  // namespace

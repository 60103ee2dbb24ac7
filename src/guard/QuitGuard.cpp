/*
 * Decides each quit request from three inputs: the recorded system shutdown origin, the
 * authorization flag, and whether a password is configured. It then lets the quit pass, prompts
 * once for the password, or explains the refusal in a modal alert. A shutdown counts only if
 * systemIsShuttingDown recorded it before shouldAllowQuit runs.
 */
#include "guard/QuitGuard.h"

namespace orvessa {

QuitGuard::QuitGuard(AlertPresenter& alerts) : alerts_(alerts) {}

void QuitGuard::systemIsShuttingDown(QuitOrigin origin) {
  if (!isSystemOrigin(origin)) return;
  // A session end or a service stop outranks a cancellable shutdown announcement.
  if (systemOrigin_ && *systemOrigin_ != QuitOrigin::systemShutdown) return;
  systemOrigin_ = origin;
}

void QuitGuard::systemShutdownCancelled() {
  if (systemOrigin_ == QuitOrigin::systemShutdown) systemOrigin_.reset();
}

bool QuitGuard::shouldAllowQuit(std::string_view appName, bool hasConfigured,
                                const Verifier& verifier, std::string_view notConfiguredHint) {
  switch (decideQuit(isSystemPowerOffRequest(), isAuthorizedToQuit_, hasConfigured)) {
    case QuitDecision::allow:
      return true;
    case QuitDecision::askForPassword:
      return verifyWithPrompt(appName, verifier);
    case QuitDecision::refuseWithoutPassword:
      alerts_.runModal(Alert{.style = Alert::Style::warning,
                             .message = "無法退出",
                             .informativeText = std::string(notConfiguredHint),
                             .buttons = {"好"},
                             .secureField = std::nullopt});
      return false;
  }
  // Reached only for a decision value outside the enum's cases, and it cancels the quit.
  return false;
}

bool QuitGuard::verifyWithPrompt(std::string_view appName, const Verifier& verifier) {
  const AlertResponse response = alerts_.runModal(Alert{
      .style = Alert::Style::warning,
      .message = "需要密碼才能退出",
      .informativeText = "「" + std::string(appName) +
                         "」已啟用退出保護。\n請輸入密碼以允許退出。\n\n（系統關機 / 重新啟動不受此限制）",
      .buttons = {"退出", "取消"},
      .secureField = Alert::SecureTextField{.placeholder = "退出密碼", .width = 240, .height = 24},
  });
  // Cancelling or closing the prompt returns false without showing the wrong-password alert.
  if (!response.isFirstButton()) return false;
  // A missing verifier counts as a wrong password.
  if (verifier && verifier(response.fieldText)) return true;
  alerts_.runModal(Alert{.style = Alert::Style::critical,
                         .message = "密碼錯誤",
                         .informativeText = "無法退出。請再試一次。",
                         .buttons = {"好"},
                         .secureField = std::nullopt});
  return false;
}

}  // namespace orvessa

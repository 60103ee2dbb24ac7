#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "guard/AlertPresenter.h"
#include "guard/QuitDecision.h"
#include "guard/QuitOrigin.h"

namespace orvessa {

// Decides whether the application may quit. A quit the system asked for (power-off, reboot,
// log-out, the service manager's stop) and a quit the application authorised itself (a
// teacher's shutdown or restart, an update restart) pass at once; any other quit needs the
// administrator password, and without one the user cannot quit at all. Main thread.
class QuitGuard {
 public:
  using Verifier = std::function<bool(std::string_view password)>;

  static constexpr const char* appName = "Orvessa 學生端";
  // Names the way to the password as this window has it: the security tab's password card (the
  // tray menu's settings item opens that tab).
  static constexpr const char* notConfiguredHint =
      "尚未設定管理員密碼。\n請先在主視窗「安全防護」分頁的「本地管理員密碼」設定"
      "（系統匣選單的「進階設定」會直接開到這裡），才能退出。";

  explicit QuitGuard(AlertPresenter& alerts);

  // Once set it stays set until the process ends.
  bool isAuthorizedToQuit() const { return isAuthorizedToQuit_; }
  void authorizeQuit() { isAuthorizedToQuit_ = true; }

  // Entry point for the platform layer: the system is ending this program (logind's
  // PrepareForShutdown(true), the end of the session, SIGTERM from the service manager). Quit
  // questions asked from now on are the system's and pass without a prompt. A user's origin is
  // not the system's and changes nothing.
  void systemIsShuttingDown(QuitOrigin origin = QuitOrigin::systemShutdown);
  // logind's PrepareForShutdown(false): the power-off was called off, so a quit is the user's
  // again. An ended session or a SIGTERM cannot be called off and stays in force.
  void systemShutdownCancelled();
  // The quit being handled comes from a system shutdown, restart, log-out or service stop.
  bool isSystemPowerOffRequest() const { return systemOrigin_.has_value(); }

  // The whole quit decision: true means terminate now, false means cancel.
  bool shouldAllowQuit(std::string_view appName, bool hasConfigured, const Verifier& verifier,
                       std::string_view notConfiguredHint);
  // The password dialog; one attempt, a wrong password is said so and cancels.
  bool verifyWithPrompt(std::string_view appName, const Verifier& verifier);

 private:
  AlertPresenter& alerts_;
  bool isAuthorizedToQuit_ = false;
  std::optional<QuitOrigin> systemOrigin_;
};

}  // namespace orvessa

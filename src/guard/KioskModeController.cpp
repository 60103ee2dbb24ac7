#include "guard/KioskModeController.h"

#include <algorithm>
#include <tuple>

#include "control/DiagLog.h"

namespace orvessa {
namespace {

const std::string hotkey = InputInterceptor::hotkeyLabel;

const std::string lockFailedLog = "鎖定失敗：無法獨佔鍵盤與滑鼠";
const std::string restoreLog = "偵測到上次為鎖定狀態，自動恢復 Kiosk 鎖定";
const std::string noPasswordHint =
    "未設定本地管理員密碼，無法緊急解鎖；請由教師下發解鎖指令。";
const std::string enterPasswordHint = "請輸入本地管理員密碼（60 秒內未輸入將自動重新鎖定）";
const std::string timedOutHint = "已逾時，重新鎖定";
const std::string wrongPasswordHint = "密碼錯誤，已恢復鎖定（再次按 " + hotkey + " 重試）";

const std::string inputNotBlockedShortfall = "input not blocked";
std::string noScreenShortfall(const WindowSystem::NoScreenReason& reason) {
  return "no screen covered (" + reason.words + ")";
}
std::string noScreenLog(const WindowSystem::NoScreenReason& reason) {
  return "鎖定已生效，但這台電腦沒有可覆蓋的螢幕（" + reason.text + "）：畫面未被遮蓋，鎖定狀態照常保存";
}
const std::string weakerBlockingLog = "鎖定已生效，但輸入屏蔽是較弱的一種（";

std::string screenOnlyLog(const std::string& reason) {
  return "鎖定只遮蓋了螢幕，鍵盤與滑鼠未被屏蔽（" + reason + "）";
}

// The lock stands, its windows cover the screens, but the person at the computer can still type
// and click into other programs: they and the technician must not take it for a whole lock.
Alert screenOnlyAlert(const std::string& reason) {
  return Alert{
      .style = Alert::Style::warning,
      .message = "鎖定未屏蔽鍵盤與滑鼠",
      .informativeText = "鎖定畫面已遮蓋螢幕，但鍵盤與滑鼠仍可使用（" + reason +
                         "）。這個桌面工作階段不允許一般程式獨佔輸入，須由系統的輸入防護服務"
                         "（orvessa-input-guard）屏蔽；教師端收到的回覆也註明了這一點。",
      .buttons = {"好"},
      .secureField = std::nullopt,
  };
}

std::string secondsText(std::chrono::nanoseconds delay) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
}

std::string pausedHint(std::chrono::nanoseconds delay) {
  return "密碼錯誤次數過多，已恢復鎖定（" + secondsText(delay) + " 秒後才能再試）";
}

Alert accessibilityAlert() {
  return Alert{
      .style = Alert::Style::warning,
      .message = "需要輔助功能權限",
      .informativeText = "學生端需要「輔助功能」權限才能在鎖定時屏蔽本機鍵盤與滑鼠輸入，緊急解鎖（" +
                         hotkey + "）也依賴該權限。請在系統設定中開啟後重新鎖定。",
      .buttons = {"打開系統設定", "稍後"},
      .secureField = std::nullopt,
  };
}

}  // namespace

class KioskModeController::ChangeScope {
 public:
  // Only the outermost scope of a nested run compares and notifies.
  explicit ChangeScope(KioskModeController& controller)
      : controller_(controller), outermost_(controller.changeScopeDepth_++ == 0) {
    if (outermost_) before_ = snapshot();
  }
  ~ChangeScope() {
    --controller_.changeScopeDepth_;
    if (outermost_ && snapshot() != before_) controller_.notifyObservers();
  }

 private:
  using Fields = std::tuple<bool, bool, bool, std::optional<std::string>>;
  Fields snapshot() const {
    return {controller_.isLocked_, controller_.unlockRequested_, controller_.isInputBlocked_,
            controller_.unlockHint_};
  }

  KioskModeController& controller_;
  bool outermost_;
  Fields before_;
};

std::shared_ptr<KioskModeController> KioskModeController::create(Dependencies dependencies) {
  std::shared_ptr<KioskModeController> controller(
      new KioskModeController(std::move(dependencies)));
  std::weak_ptr<KioskModeController> weak = controller;
  if (controller->frameDelivery_) {
    controller->frameDelivery_->onObservablesChanged = [weak] {
      if (auto self = weak.lock()) self->notifyObservers();
    };
  }
  auto queue = controller->mainQueue_;
  controller->interceptor_.onEmergencyUnlockRequested = [weak, queue] {
    auto run = [weak] {
      if (auto self = weak.lock()) self->beginUnlockFlow();
    };
    if (queue->isCurrent()) {
      run();
    } else {
      queue->post(run);
    }
  };
  return controller;
}

KioskModeController::KioskModeController(Dependencies dependencies)
    : inputBlockingAlert_(std::move(dependencies.inputBlockingAlert)),
      mainQueue_(std::move(dependencies.mainQueue)),
      config_(dependencies.config),
      windowSystem_(dependencies.windowSystem),
      interceptor_(dependencies.interceptor),
      systemActions_(dependencies.systemActions),
      lockWindows_(windowSystem_, mainQueue_),
      frameDelivery_(std::move(dependencies.frameDelivery)) {}

KioskModeController::~KioskModeController() {
  // The persisted flag is left as it is: a controller that goes away while locked is a process
  // that ends while locked, and the next start must restore the lock.
  relockTimer_.cancel();
  reassertTimer_.cancel();
}

void KioskModeController::enterKiosk() {
  if (isLocked_) return;
  ChangeScope scope(*this);
  windowSystem_.setPresentationOptions(PresentationOptions::kiosk());
  windowSystem_.bringApplicationForward();

  const bool blocked = interceptor_.install();
  if (!blocked && !interceptor_.coversScreensWithoutBlocking()) {
    isInputBlocked_ = false;
    refusal_ = interceptor_.installFailureReason();
    windowSystem_.setPresentationOptions(PresentationOptions::none());
    logLine(refusal_.empty() ? lockFailedLog : lockFailedLog + "（" + refusal_ + "）");
    // After the lock command has been answered: the alert waits for the person at the computer.
    postWeakly([reason = refusal_](KioskModeController& self) { self.promptAccessibility(reason); });
    return;
  }

  isInputBlocked_ = blocked;
  inputNotBlockedReason_ = blocked ? std::string() : interceptor_.installFailureReason();
  isLocked_ = true;
  unlockRequested_ = false;
  unlockHint_.reset();
  // Persisted before anyone hears of the lock: a kill from here on brings it back at next start.
  config_.setLockPersisted(true);
  systemActions_.engageKeepAwake();
  lockWindows_.show();

  std::weak_ptr<KioskModeController> weak = weak_from_this();
  auto onMain = [weak](void (KioskModeController::*member)()) -> std::function<void()> {
    return [weak, member] {
      if (auto self = weak.lock()) ((*self).*member)();
    };
  };
  lockWindows_.watch({.screensChanged = onMain(&KioskModeController::screenParametersChanged),
                      .resignedActive = onMain(&KioskModeController::applicationResignedActive),
                      .restacked = onMain(&KioskModeController::windowsRestacked)});
  std::weak_ptr<KioskModeController> weakSelf = weak_from_this();
  reassertTimer_ = mainQueue_->postRepeating(reassertInterval, [weakSelf] {
    if (auto self = weakSelf.lock()) self->reassert();
  });

  if (lockWindows_.empty()) logLine(noScreenLog(windowSystem_.noScreenReason()));
  if (!blocked) tellInputNotBlocked();
  if (const std::string weaker = interceptor_.blockingShortfall(); blocked && !weaker.empty()) {
    logLine(weakerBlockingLog + weaker + "）");
  }
  if (onLockStateChanged) onLockStateChanged(true);
}

void KioskModeController::tellInputNotBlocked() {
  const std::string reason =
      inputNotBlockedReason_.empty() ? std::string("input cannot be taken") : inputNotBlockedReason_;
  logLine(screenOnlyLog(reason));
  postWeakly([reason](KioskModeController& self) {
    self.windowSystem_.alerts().runModal(screenOnlyAlert(reason));
  });
}

void KioskModeController::logLine(const std::string& line) {
  DiagLog::log(line);
  if (onLog) onLog(line);
}

LockOutcome KioskModeController::lockOutcome() const {
  if (!isLocked_) {
    return LockOutcome{.kind = LockOutcome::Kind::refused,
                       .shortfalls = {refusal_.empty() ? std::string("input cannot be blocked")
                                                       : refusal_}};
  }
  LockOutcome outcome{.kind = LockOutcome::Kind::locked, .shortfalls = {}};
  if (lockWindows_.empty()) {
    outcome.shortfalls.push_back(noScreenShortfall(windowSystem_.noScreenReason()));
  }
  if (unlockRequested_ && !isInputBlocked_) {
    outcome.shortfalls.push_back("input released for the emergency unlock");
  } else if (!isInputBlocked_) {
    outcome.shortfalls.push_back(
        inputNotBlockedReason_.empty() ? inputNotBlockedShortfall
                                       : inputNotBlockedShortfall + " (" + inputNotBlockedReason_ + ")");
  } else if (std::string weaker = interceptor_.blockingShortfall(); !weaker.empty()) {
    outcome.shortfalls.push_back(std::move(weaker));
  }
  if (!outcome.shortfalls.empty()) outcome.kind = LockOutcome::Kind::partial;
  return outcome;
}

void KioskModeController::exitKiosk() {
  if (!isLocked_) return;
  ChangeScope scope(*this);
  relockTimer_.cancel();
  relockTimer_ = TimerHandle();
  reassertTimer_.cancel();
  reassertTimer_ = TimerHandle();
  lockWindows_.stopWatching();
  interceptor_.uninstall();
  lockWindows_.hide();
  windowSystem_.setPresentationOptions(PresentationOptions::none());

  isLocked_ = false;
  inputNotBlockedReason_.clear();
  failedUnlocks_ = 0;
  unlockPaused_ = false;
  unlockPauseTimer_.cancel();
  unlockPauseTimer_ = TimerHandle();
  // Cleared only now that the desktop is back: a kill before this line restores the lock.
  config_.setLockPersisted(false);
  systemActions_.releaseKeepAwake();
  unlockRequested_ = false;
  isInputBlocked_ = false;
  unlockHint_.reset();
  if (onLockStateChanged) onLockStateChanged(false);
}

void KioskModeController::restoreLockIfNeeded() {
  if (!config_.isLockPersisted() || isLocked_) return;
  postWeaklyAfter(restoreDelay, [](KioskModeController& self) {
    if (self.isLocked_) return;
    if (self.onLog) self.onLog(restoreLog);
    self.enterKiosk();
  });
}

void KioskModeController::requestEmergencyUnlock() { beginUnlockFlow(); }

void KioskModeController::submitUnlock(const std::string& password, UnlockAnswer answered) {
  const bool unlocked = submitUnlock(password);
  if (answered) answered(unlocked);
}

bool KioskModeController::submitUnlock(const std::string& password) {
  if (config_.verify(password)) {
    exitKiosk();
    return true;
  }
  ChangeScope scope(*this);
  relockTimer_.cancel();
  relockTimer_ = TimerHandle();
  unlockRequested_ = false;
  reinstallBlocking();
  ++failedUnlocks_;
  // Never the text typed: it may be a near miss of the real password.
  if (onLog) onLog("鎖定畫面管理員密碼錯誤（連續第 " + std::to_string(failedUnlocks_) + " 次）");
  const auto pause = pauseAfterFailedUnlocks(failedUnlocks_);
  if (pause.count() == 0) {
    flashHint(wrongPasswordHint);
    return false;
  }
  unlockPaused_ = true;
  unlockPauseTimer_.cancel();
  unlockPauseTimer_ = postWeaklyAfter(pause, [](KioskModeController& self) {
    self.unlockPaused_ = false;
  });
  flashHint(pausedHint(pause));
  return false;
}

std::chrono::nanoseconds KioskModeController::pauseAfterFailedUnlocks(int failures) {
  if (failures < freeUnlockAttempts) return std::chrono::nanoseconds(0);
  // 5 s after the third wrong password, doubling to five minutes.
  const int doublings = std::min(failures - freeUnlockAttempts, 6);
  return std::min<std::chrono::nanoseconds>(firstUnlockPause * (1 << doublings), maxUnlockPause);
}

void KioskModeController::beginUnlockFlow() {
  if (!isLocked_ || unlockRequested_) return;
  ChangeScope scope(*this);
  if (!config_.hasAdminPassword()) {
    flashHint(noPasswordHint);
    return;
  }
  if (unlockPaused_) {
    flashHint("密碼錯誤次數過多，請稍候再試");
    return;
  }
  unlockRequested_ = true;
  // Elsewhere input is released so the panel can take the password from the desktop.
  if (!interceptor_.typesIntoUnlockPanel()) {
    interceptor_.uninstall();
    isInputBlocked_ = false;
  }
  flashHint(enterPasswordHint);
  relockTimer_.cancel();
  relockTimer_ = postWeaklyAfter(unlockWindowDuration,
                                 [](KioskModeController& self) { self.relockTimerFired(); });
}

void KioskModeController::relockTimerFired() {
  if (!isLocked_) return;
  ChangeScope scope(*this);
  unlockRequested_ = false;
  reinstallBlocking();
  flashHint(timedOutHint);
}

void KioskModeController::reinstallBlocking() {
  // Later on the main queue, once the handler running now (the interceptor's own callback, or
  // the lock screen's submit) has returned.
  postWeakly([](KioskModeController& self) {
    if (!self.isLocked_) return;
    ChangeScope scope(self);
    if (self.interceptor_.install()) {
      self.isInputBlocked_ = true;
    } else {
      self.isInputBlocked_ = false;
      // Where the lock stands without blocking, the user was told so when it began.
      if (!self.interceptor_.coversScreensWithoutBlocking()) self.promptAccessibility();
    }
  });
}

void KioskModeController::flashHint(const std::string& text) {
  ChangeScope scope(*this);
  unlockHint_ = text;
  // A newer hint shown meanwhile is left alone and lives its own lifetime.
  postWeaklyAfter(hintLifetime, [text](KioskModeController& self) {
    ChangeScope scope(self);
    if (self.unlockHint_ == text) self.unlockHint_.reset();
  });
}

KioskModeController::ChangeObserverToken KioskModeController::addChangeObserver(
    std::function<void()> handler) {
  return changeObservers_.add(std::move(handler));
}

void KioskModeController::removeChangeObserver(ChangeObserverToken token) {
  changeObservers_.remove(token);
}

void KioskModeController::notifyObservers() {
  if (onObservablesChanged) onObservablesChanged();
  changeObservers_.notify();
}

void KioskModeController::promptAccessibility(const std::string& reason) {
  Alert alert = inputBlockingAlert_.value_or(accessibilityAlert());
  if (!reason.empty()) alert.informativeText += "\n原因：" + reason;
  const AlertResponse response = windowSystem_.alerts().runModal(alert);
  if (response.isFirstButton()) windowSystem_.openAccessibilitySettings();
}

void KioskModeController::screenParametersChanged() {
  if (isLocked_ && !unlockRequested_) lockWindows_.show();
}

void KioskModeController::applicationResignedActive() {
  if (!isLocked_) return;
  ChangeScope scope(*this);
  windowSystem_.bringApplicationForward();
  lockWindows_.raise();
  if (unlockRequested_) return;
  if (interceptor_.isActive() || interceptor_.install()) {
    isInputBlocked_ = true;
  } else {
    isInputBlocked_ = false;
    if (!interceptor_.coversScreensWithoutBlocking()) promptAccessibility();
  }
}

void KioskModeController::windowsRestacked() {
  // Another program's window came up over the lock: covered again now, not at the next raise.
  if (!isLocked_) return;
  lockWindows_.raise();
}

void KioskModeController::reassert() {
  if (!isLocked_) return;
  lockWindows_.raise();
  // During the unlock window the interception is as the unlock flow left it.
  if (unlockRequested_) return;
  // A lock that blocks less than this desktop allows (the input guard was missing at the lock:
  // the X grab alone, or nothing) asks again, so a guard installed or restarted since makes it
  // whole within a second.
  const bool whole = isInputBlocked_ && interceptor_.blockingShortfall().empty();
  if (interceptor_.isActive() && whole) return;
  ChangeScope scope(*this);
  isInputBlocked_ = interceptor_.install();
  if (!whole && isInputBlocked_ && interceptor_.blockingShortfall().empty()) {
    inputNotBlockedReason_.clear();
    logLine(wholeAgainLog);
  }
}

void KioskModeController::postWeakly(std::function<void(KioskModeController&)> work) {
  std::weak_ptr<KioskModeController> weak = weak_from_this();
  mainQueue_->post([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

TimerHandle KioskModeController::postWeaklyAfter(std::chrono::nanoseconds delay,
                                                 std::function<void(KioskModeController&)> work) {
  std::weak_ptr<KioskModeController> weak = weak_from_this();
  return mainQueue_->postAfter(delay, [weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

}  // namespace orvessa

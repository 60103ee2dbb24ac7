#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guard/Alert.h"
#include "guard/InputInterceptor.h"
#include "guard/KioskConfig.h"
#include "guard/LockModel.h"
#include "guard/LockOutcome.h"
#include "guard/LockWindowSet.h"
#include "guard/WindowSystem.h"
#include "presentation/BroadcastFrameDelivery.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"
#include "system/SystemActions.h"

namespace orvessa {

// The kiosk lock: on the teacher's order a lock window covers every screen, the desktop's
// panels and switching are disabled and the input interceptor swallows keyboard and pointer.
// The person at the computer may open a 60-second unlock window with the hotkey (or the lock
// screen's emergency button) and end the lock with the administrator password; one wrong
// password, or silence, locks again. A lock in force is persisted, so it survives a crash of
// the application: the flag is written before the lock is reported entered and cleared only
// after it was left.
//
// Everything here runs on the main queue: operations, timers, window-system notifications and
// the interceptor's hotkey report, all of which hold the controller weakly.
//
// The broadcast's pictures reach the lock windows through the `BroadcastFrameDelivery` the
// owner gives it; the controller only tells its observers when a picture appears or goes, so
// the lock windows redraw.
class KioskModeController final : public LockModel,
                                 public std::enable_shared_from_this<KioskModeController> {
 public:
  static constexpr std::chrono::seconds unlockWindowDuration{60};
  static constexpr std::chrono::seconds hintLifetime{5};
  static constexpr std::chrono::milliseconds restoreDelay{1200};
  // While locked, the lock windows are raised and the input interception put back this often:
  // a program that covers them or takes the keyboard loses it again within a second.
  static constexpr std::chrono::seconds reassertInterval{1};
  // A lock that blocked less than it could (no input guard yet) and now blocks as fully as this
  // desktop allows, because a reassert found the guard.
  static constexpr const char* wholeAgainLog = "input guard 已可使用：鎖定現在完整屏蔽鍵盤與滑鼠";

  // All references must outlive the controller.
  struct Dependencies {
    std::shared_ptr<SerialQueue> mainQueue;
    KioskConfig& config;
    WindowSystem& windowSystem;
    InputInterceptor& interceptor;
    // Keeps the displays awake while the lock is shown.
    SystemActions& systemActions;
    // The broadcast shown in the lock windows; none: they show the notice only.
    std::shared_ptr<BroadcastFrameDelivery> frameDelivery = nullptr;
    // What to tell the user when input cannot be blocked; none: the built-in text.
    std::optional<Alert> inputBlockingAlert = std::nullopt;
  };

  // Also takes over the interceptor's hotkey report.
  static std::shared_ptr<KioskModeController> create(Dependencies dependencies);
  ~KioskModeController() override;

  KioskModeController(const KioskModeController&) = delete;
  KioskModeController& operator=(const KioskModeController&) = delete;

  // Callbacks, installed by the owner; called on the main queue.
  std::function<void(bool locked)> onLockStateChanged;
  std::function<void(const std::string& line)> onLog;
  // Any of the observable fields below changed, or the broadcast picture appeared or went.
  std::function<void()> onObservablesChanged;
  // The same notice for views that come and go (each lock window's screen); runs after
  // onObservablesChanged, in the order added. A handler may remove itself.
  ChangeObserverToken addChangeObserver(std::function<void()> handler) override;
  void removeChangeObserver(ChangeObserverToken token) override;

  // Observable fields.
  bool isLocked() const override { return isLocked_; }
  bool unlockRequested() const override { return unlockRequested_; }
  bool isInputBlocked() const override { return isInputBlocked_; }
  const std::optional<std::string>& unlockHint() const override { return unlockHint_; }

  // Why the lock in force does not block input where it stands without (Wayland before the input
  // guard: "guard not installed"); empty otherwise.
  const std::string& inputNotBlockedReason() const override { return inputNotBlockedReason_; }

  // What the lock in force achieves, or why the last lock was refused: the teacher's reply to a
  // lock command.
  LockOutcome lockOutcome() const;

  // The teacher's lock command, and the restore after a restart.
  void enterKiosk();
  // The unlock, shutdown and restart commands, and the right password.
  void exitKiosk();
  // At start-up: a lock in force when the application last ended comes back after
  // `restoreDelay`, unless a lock was entered in the meantime.
  void restoreLockIfNeeded();
  // The lock screen's emergency button; the same as the hotkey.
  void requestEmergencyUnlock() override;
  // One attempt per unlock window: true when the password was right and the lock is left.
  // From the `freeUnlockAttempts`-th wrong password in a row, the next unlock window opens only
  // after a pause, `firstUnlockPause` doubling to `maxUnlockPause`: someone at the keyboard
  // guesses at a few tries a minute, not a few a second. Each failure is logged, without the text.
  bool submitUnlock(const std::string& password);
  // The same, answered at once.
  void submitUnlock(const std::string& password, UnlockAnswer answered) override;
  static constexpr int freeUnlockAttempts = 3;
  static constexpr std::chrono::seconds firstUnlockPause{5};
  static constexpr std::chrono::minutes maxUnlockPause{5};
  static std::chrono::nanoseconds pauseAfterFailedUnlocks(int failures);

 private:
  explicit KioskModeController(Dependencies dependencies);

  void beginUnlockFlow();
  void reinstallBlocking();
  void flashHint(const std::string& text);
  // The alert of a lock that cannot block input; `reason` (the interceptor's words) is added to
  // its text where there is one.
  void promptAccessibility(const std::string& reason = {});
  void relockTimerFired();
  void screenParametersChanged();
  void applicationResignedActive();
  void windowsRestacked();
  void tellInputNotBlocked();
  void logLine(const std::string& line);
  void reassert();

  // Runs `work` on the main queue later, if the controller still exists then.
  void postWeakly(std::function<void(KioskModeController&)> work);
  TimerHandle postWeaklyAfter(std::chrono::nanoseconds delay,
                              std::function<void(KioskModeController&)> work);

  // Calls onObservablesChanged once at the end of an operation that changed a field.
  class ChangeScope;
  void notifyObservers();
  ChangeObserverList changeObservers_;
  std::optional<Alert> inputBlockingAlert_;
  int changeScopeDepth_ = 0;

  std::shared_ptr<SerialQueue> mainQueue_;
  KioskConfig& config_;
  WindowSystem& windowSystem_;
  InputInterceptor& interceptor_;
  SystemActions& systemActions_;

  bool isLocked_ = false;
  bool unlockRequested_ = false;
  bool isInputBlocked_ = false;
  std::optional<std::string> unlockHint_;
  // Wrong passwords in a row since the lock began or was last left.
  int failedUnlocks_ = 0;
  bool unlockPaused_ = false;
  // Why the last lock was refused.
  std::string refusal_;
  // Why the lock in force does not block input, where it stands without (a desktop that lets no
  // program take the input); empty otherwise.
  std::string inputNotBlockedReason_;
  TimerHandle unlockPauseTimer_;

  LockWindowSet lockWindows_;
  TimerHandle relockTimer_;
  TimerHandle reassertTimer_;

  const std::shared_ptr<BroadcastFrameDelivery> frameDelivery_;
};

}  // namespace orvessa

#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "guard/InputInterceptor.h"
#include "inputguard/InputGuardClient.h"
#include "platform/linux/EvdevKeyTranslator.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"

namespace orvessa {

// The input interceptor that blocks input in the kernel, through the input guard: installing it
// connects to the guard's socket and asks it to grab every keyboard and pointing device; the
// guard then forwards the key events, which this turns into the lock's input events (the hotkey,
// by position) and into typed text for the unlock panel.
//
// The guard lets everything go when its client's connection closes. A connection that drops
// while installed (the guard restarted, say) leaves the interceptor installed: the log says
// that input blocking was lost, and the guard is connected to and asked to grab again every
// second until it answers.
//
// Runs on the main queue: `install`, `uninstall` and the polls of the guard's socket (every
// `pollInterval` while installed). The grab's answer is waited for, `requestTimeout` at most.
// Where no guard listens, each install looks again (a guard started later is found by the
// lock's next reassert); a refused grab is answered from memory for `refusalStands`.
class GuardInputInterceptor final : public InputInterceptor {
 public:
  using Log = std::function<void(const std::string&)>;
  // Makes the keymap's translator at every install, so each lock types with the session's
  // layout of the moment; none (with the error) when the keymap cannot be read.
  using TranslatorFactory = std::function<std::unique_ptr<EvdevKeyTranslator>(std::string& error)>;

  static constexpr std::chrono::milliseconds pollInterval{20};
  static constexpr std::chrono::milliseconds reconnectInterval{1000};
  static constexpr std::chrono::milliseconds requestTimeout{2000};
  static constexpr const char* noDeviceReason = "guard found no input device";
  // After a refused grab ("device busy"), the lock's once-a-second reassert would have the
  // guard try and log again every second: the refusal stands this long before it is asked again.
  static constexpr std::chrono::seconds refusalStands{10};
  static constexpr const char* lostLog = "鎖定失去了 input guard 的輸入屏蔽（";
  static constexpr const char* restoredLog = "鎖定的輸入屏蔽已恢復（input guard）";

  GuardInputInterceptor(std::shared_ptr<SerialQueue> mainQueue, std::string socketPath,
                        TranslatorFactory translators, Log log);
  ~GuardInputInterceptor() override;

  // Each key typed while installed, as the unlock panel takes it.
  std::function<void(const EvdevKeyTranslator::Translation&)> onKey;
  // Every key event the guard forwards while it holds the devices, as the kernel gave it (evdev
  // code; value 0 up, 1 down, 2 auto-repeat), for an owner with no keymap of its own that hands
  // them to the lock screen elsewhere (the service, to its session agent). With one set, the
  // interception stays on through the unlock window (`typesIntoUnlockPanel`).
  std::function<void(unsigned short code, int value)> onKeyEvent;

  bool install() override;
  void uninstall() override;
  bool isActive() const override { return installed_; }
  std::string installFailureReason() const override { return failureReason_; }
  bool typesIntoUnlockPanel() const override { return isHolding() && onKeyEvent != nullptr; }

  // Why the last install failed, as the guard's client said it.
  InputGuardClient::Error lastError() const { return lastError_; }
  // True when the last install failed because no guard could block this session's input at all
  // (none installed, one that serves another user, or one that found no keyboard or pointing
  // device: a remote X session's input never passes through the kernel's devices), rather than
  // because a grab was refused.
  bool guardUnavailable() const;
  // While installed: whether the guard holds the devices now (false between a lost connection
  // and the grab that follows it).
  bool isHolding() const { return installed_ && client_.isConnected(); }

 private:
  // Connects and grabs; `lastError_` and `failureReason_` say why not.
  bool connectAndGrab();
  void poll();
  void lost(const std::string& why);
  void tryAgain();

  std::shared_ptr<SerialQueue> mainQueue_;
  TranslatorFactory translators_;
  Log log_;
  InputGuardClient client_;
  std::unique_ptr<EvdevKeyTranslator> translator_;
  bool installed_ = false;
  InputGuardClient::Error lastError_ = InputGuardClient::Error::none;
  bool foundNoDevice_ = false;
  // A refused grab, not to be asked again before `refusalStands` has passed.
  bool refusalStanding_ = false;
  TimerHandle refusalTimer_;
  std::string failureReason_;
  TimerHandle pollTimer_;
  TimerHandle reconnectTimer_;
  // Alive as long as this object; the timers' tasks hold it weakly.
  std::shared_ptr<GuardInputInterceptor*> self_;
};

}  // namespace orvessa

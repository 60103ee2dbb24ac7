/*
 * Blocks input through the input guard while a lock is up, all on the main queue. `install` calls
 * `connectAndGrab`, builds a fresh translator and starts a repeating `poll`. `poll` passes each
 * forwarded event to `onKeyEvent`, translates it, posts the emergency unlock, and hands keyDowns
 * to `onKey`. A dropped connection goes to `lost`, whose repeating timer calls `tryAgain` until a
 * grab succeeds. Timer tasks reach the object only through a weak copy of `self_`, so tasks that
 * outlive it do nothing.
 */
#include "platform/linux/GuardInputInterceptor.h"

#include <vector>

namespace orvessa {

using Error = InputGuardClient::Error;

GuardInputInterceptor::GuardInputInterceptor(std::shared_ptr<SerialQueue> mainQueue,
                                             std::string socketPath, TranslatorFactory translators,
                                             Log log)
    : mainQueue_(std::move(mainQueue)),
      translators_(std::move(translators)),
      log_(std::move(log)),
      client_(std::move(socketPath)),
      self_(std::make_shared<GuardInputInterceptor*>(this)) {}

// Cancels the timers, then drops `self_`, so a task that is already queued finds its weak pointer
// expired.
GuardInputInterceptor::~GuardInputInterceptor() {
  refusalTimer_.cancel();
  pollTimer_.cancel();
  reconnectTimer_.cancel();
  self_.reset();
}

// A deviceFailed error alone is not unavailability; only the zero-device case sets
// `foundNoDevice_`.
bool GuardInputInterceptor::guardUnavailable() const {
  return lastError_ == Error::notInstalled || lastError_ == Error::notPermitted || foundNoDevice_;
}

// `foundNoDevice_` is cleared on every attempt, so it only describes the latest one.
bool GuardInputInterceptor::connectAndGrab() {
  foundNoDevice_ = false;
  lastError_ = client_.connect();
  int held = 0;
  // The grab is asked only after a successful connect; `held` receives the number of devices
  // taken.
  if (lastError_ == Error::none) lastError_ = client_.grab(requestTimeout, &held);
  if (lastError_ != Error::none) {
    failureReason_ = std::string(InputGuardClient::describe(lastError_));
    client_.disconnect();
    return false;
  }
  // Example: a guard that grabbed 0 devices is released and disconnected, and the attempt is
  // reported as deviceFailed with `noDeviceReason`.
  if (held == 0) {
    // A grab of nothing blocks nothing: never a lock that says it does.
    client_.release(requestTimeout);
    client_.disconnect();
    lastError_ = Error::deviceFailed;
    foundNoDevice_ = true;
    failureReason_ = noDeviceReason;
    return false;
  }
  failureReason_.clear();
  // After a reconnect the new grab starts with no keys down, so modifiers the translator saw
  // before the drop must not linger.
  if (translator_) translator_->reset();
  return true;
}

bool GuardInputInterceptor::install() {
  if (installed_) return true;
  // While a refusal stands, the guard is not contacted and `lastError_` keeps the refused value.
  if (refusalStanding_) return false;
  if (!connectAndGrab()) {
    // Only a refused grab starts the timer; a guard that is unavailable is checked again on every
    // install.
    if (!guardUnavailable()) {
      refusalStanding_ = true;
      std::weak_ptr<GuardInputInterceptor*> weak = self_;
      refusalTimer_ = mainQueue_->postAfter(refusalStands, [weak] {
        if (auto self = weak.lock()) (*self)->refusalStanding_ = false;
      });
    }
    return false;
  }
  installed_ = true;
  // Read at every lock: the session's layout may have changed since the last one.
  {
    std::string error;
    // A new translator is built on every install; a failure falls back to one without a keymap, so
    // `translator_` is never null while installed.
    translator_ = translators_(error);
    if (!translator_) {
      // The hotkey is found by position and needs no keymap; only typed text does.
      log_("鎖定無法讀取鍵盤配置（" + error + "），由 input guard 轉來的按鍵打不出文字");
      translator_ = EvdevKeyTranslator::withoutKeymap();
    }
  }
  std::weak_ptr<GuardInputInterceptor*> weak = self_;
  pollTimer_ = mainQueue_->postRepeating(pollInterval, [weak] {
    if (auto self = weak.lock()) (*self)->poll();
  });
  return true;
}

void GuardInputInterceptor::uninstall() {
  if (!installed_) return;
  installed_ = false;
  pollTimer_.cancel();
  reconnectTimer_.cancel();
  if (client_.isConnected()) client_.release(requestTimeout);
  // Closing alone would do: the guard lets go of everything when its client goes.
  client_.disconnect();
}

void GuardInputInterceptor::poll() {
  // Between `lost` and a successful `tryAgain` the client is disconnected, and polls do nothing.
  if (!installed_ || !client_.isConnected()) return;
  std::vector<InputGuardClient::KeyEvent> keys;
  const Error error = client_.receive(keys);
  for (const auto& key : keys) {
    if (onKeyEvent) onKeyEvent(key.code, key.value);
    const EvdevKeyTranslator::Translation translation = translator_->translate(key.code, key.value);
    if (dispositionFor(translation.event) == EventDisposition::swallowAndRequestUnlock &&
        onEmergencyUnlockRequested) {
      // Posted rather than called, so the unlock request runs after this poll has finished.
      mainQueue_->post(onEmergencyUnlockRequested);
    }
    // `translate` maps auto-repeats to keyDown as well, so held keys repeat in the panel.
    if (onKey && translation.event.kind == InputEvent::Kind::keyDown) onKey(translation);
    // The handler may have uninstalled this interception.
    if (!installed_) return;
  }
  if (error == Error::none) return;
  // Only these two errors keep the connection; any other error counts as a lost guard.
  if (error == Error::deviceBusy || error == Error::deviceFailed) {
    // A device plugged in since could not be taken; the others stay held.
    log_(std::string("鎖定時新接上的輸入裝置無法屏蔽（") + std::string(InputGuardClient::describe(error)) + "）");
    return;
  }
  lost(std::string(InputGuardClient::describe(error)));
}

void GuardInputInterceptor::lost(const std::string& why) {
  client_.disconnect();
  log_(lostLog + why + "），每秒重新連線");
  std::weak_ptr<GuardInputInterceptor*> weak = self_;
  // Any earlier reconnect timer is cancelled, so only one is ever running.
  reconnectTimer_.cancel();
  reconnectTimer_ = mainQueue_->postRepeating(reconnectInterval, [weak] {
    if (auto self = weak.lock()) (*self)->tryAgain();
  });
}

// `installed_` stays true during reconnection; a success cancels the repeating timer and logs the
// restore.
void GuardInputInterceptor::tryAgain() {
  if (!installed_ || client_.isConnected()) return;
  if (!connectAndGrab()) return;
  reconnectTimer_.cancel();
  log_(restoredLog);
}

}  // namespace orvessa

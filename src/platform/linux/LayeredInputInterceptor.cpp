#include "platform/linux/LayeredInputInterceptor.h"

namespace orvessa {

LayeredInputInterceptor::LayeredInputInterceptor(GuardInputInterceptor& guard,
                                                 InputInterceptor* windowSystemLayer,
                                                 GuardInputInterceptor::Log log)
    : guard_(guard), windowSystemLayer_(windowSystemLayer), log_(std::move(log)) {
  // Whichever layer sees the hotkey reports it as this interception's.
  auto forward = [this] {
    if (onEmergencyUnlockRequested) onEmergencyUnlockRequested();
  };
  guard_.onEmergencyUnlockRequested = forward;
  if (windowSystemLayer_ != nullptr) windowSystemLayer_->onEmergencyUnlockRequested = forward;
}

bool LayeredInputInterceptor::isActive() const {
  return guard_.isActive() || (windowSystemLayer_ != nullptr && windowSystemLayer_->isActive());
}

bool LayeredInputInterceptor::install() {
  if (isActive()) {
    // The X grab alone because no guard was installed: asked again at each install (the lock's
    // reassert, every second), so a guard installed since makes the lock whole; one that refuses
    // the grab ("device busy") is asked again as its refusal allows. A guard that refused this
    // user or found no device is not asked again: its answer would be the same.
    const bool askAgain = guard_.lastError() == InputGuardClient::Error::notInstalled ||
                          !guard_.guardUnavailable();
    if (!shortfall_.empty() && !guard_.isActive() && askAgain) {
      if (guard_.install()) {
        shortfall_.clear();
      } else {
        shortfall_ = std::string(xOnlyShortfall) + " (" + guard_.installFailureReason() + ")";
      }
    }
    // A layer the system took away comes back at the next install (the lock's reassert).
    if (windowSystemLayer_ != nullptr && guard_.isActive() && !windowSystemLayer_->isActive()) {
      windowSystemLayer_->install();
    }
    return true;
  }
  failureReason_.clear();
  shortfall_.clear();
  if (guard_.install()) {
    if (windowSystemLayer_ != nullptr && !windowSystemLayer_->install()) {
      log_("鎖定由 input guard 屏蔽輸入；X 的鍵盤抓取未能同時取得（" +
           windowSystemLayer_->installFailureReason() + "）");
    }
    return true;
  }
  const std::string guardReason = guard_.installFailureReason();
  if (windowSystemLayer_ == nullptr || !guard_.guardUnavailable()) {
    failureReason_ = guardReason;
    return false;
  }
  if (!windowSystemLayer_->install()) {
    failureReason_ = windowSystemLayer_->installFailureReason();
    return false;
  }
  shortfall_ = std::string(xOnlyShortfall) + " (" + guardReason + ")";
  return true;
}

void LayeredInputInterceptor::uninstall() {
  guard_.uninstall();
  if (windowSystemLayer_ != nullptr) windowSystemLayer_->uninstall();
}

}  // namespace orvessa

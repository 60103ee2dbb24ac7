#include "system/DisplayKeepAlive.h"

#include <algorithm>

namespace orvessa {

DisplayKeepAlive& DisplayKeepAlive::shared() {
  static DisplayKeepAlive* instance = new DisplayKeepAlive();
  return *instance;
}

DisplayKeepAlive::DisplayKeepAlive(std::shared_ptr<DisplaySleepInhibitor> inhibitor)
    : inhibitor_(std::move(inhibitor)) {}

void DisplayKeepAlive::engage() {
  std::lock_guard guard(lock_);
  ++refCount_;
  if (!token_ && inhibitor_) token_ = inhibitor_->begin(reason);
}

void DisplayKeepAlive::release() {
  std::unique_ptr<DisplaySleepInhibitor::Activity> ended;
  {
    std::lock_guard guard(lock_);
    refCount_ = std::max(refCount_ - 1, 0);
    if (refCount_ == 0) ended = std::move(token_);
  }
  // The activity ends outside the lock: ending it may talk to the session bus.
}

int DisplayKeepAlive::refCount() const {
  std::lock_guard guard(lock_);
  return refCount_;
}

bool DisplayKeepAlive::isActivityOpen() const {
  std::lock_guard guard(lock_);
  return token_ != nullptr;
}

void DisplayKeepAlive::setInhibitor(std::shared_ptr<DisplaySleepInhibitor> inhibitor) {
  std::lock_guard guard(lock_);
  inhibitor_ = std::move(inhibitor);
  if (refCount_ > 0 && !token_ && inhibitor_) token_ = inhibitor_->begin(reason);
}

}  // namespace orvessa

#include "system/DisplayKeepAlive.h"

#include <algorithm>

namespace orvessa {

DisplayKeepAlive::DisplayKeepAlive(std::shared_ptr<DisplaySleepInhibitor> inhibitor)
    : inhibitor_(std::move(inhibitor)) {}

void DisplayKeepAlive::engage() {
  std::shared_ptr<DisplaySleepInhibitor> inhibitor;
  {
    std::lock_guard guard(lock_);
    ++refCount_;
    inhibitor = inhibitorToBegin();
  }
  if (inhibitor) beginActivity(inhibitor);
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
  std::shared_ptr<DisplaySleepInhibitor> toBegin;
  {
    std::lock_guard guard(lock_);
    inhibitor_ = std::move(inhibitor);
    if (refCount_ > 0) toBegin = inhibitorToBegin();
  }
  if (toBegin) beginActivity(toBegin);
}

std::shared_ptr<DisplaySleepInhibitor> DisplayKeepAlive::inhibitorToBegin() {
  if (token_ || beginning_ || !inhibitor_) return nullptr;
  beginning_ = true;
  return inhibitor_;
}

void DisplayKeepAlive::beginActivity(const std::shared_ptr<DisplaySleepInhibitor>& inhibitor) {
  // Beginning talks to the session or system bus and may log; neither happens under the lock.
  auto activity = inhibitor->begin(reason);
  std::unique_ptr<DisplaySleepInhibitor::Activity> unneeded;
  {
    std::lock_guard guard(lock_);
    beginning_ = false;
    // Everyone may have released while the activity was being begun.
    if (refCount_ > 0 && !token_) {
      token_ = std::move(activity);
    } else {
      unneeded = std::move(activity);
    }
  }
}

}  // namespace orvessa

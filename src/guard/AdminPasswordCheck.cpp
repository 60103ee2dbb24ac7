/*
 * Answers a password request by checking, in order, for no stored password, a lost record, missing
 * text and an active pause, and only then verifying. A paused check therefore never reaches
 * `verify`. Each wrong answer sets a pause taken from the controller's schedule for the running
 * count of failures, and a right answer clears both the count and the pause.
 */
#include "guard/AdminPasswordCheck.h"

#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "runtime/Clock.h"

namespace orvessa {

AdminPasswordCheck::AdminPasswordCheck(KioskConfig& config, const Clock& clock)
    : config_(config), clock_(clock) {}

bool AdminPasswordCheck::isPasswordStored() const { return config_.hasAdminPassword(); }

AdminPasswordCheck::Result AdminPasswordCheck::check(const std::optional<std::string>& password) {
  if (!config_.hasAdminPassword()) return Result::noPasswordStored;
  if (config_.isPasswordRecordLost()) return Result::recordLost;
  if (!password || password->empty()) return Result::missing;
  // This comes after the missing case, so an empty attempt neither spends a try nor reveals a
  // pause.
  if (isPaused()) return Result::paused;
  if (!config_.verify(*password)) {
    recordWrong();
    return Result::wrong;
  }
  recordRight();
  return Result::right;
}

bool AdminPasswordCheck::isPaused() const { return clock_.monotonicNow() < pausedUntil_; }

void AdminPasswordCheck::recordWrong() {
  ++wrongInARow_;
  pausedUntil_ = clock_.monotonicNow() + KioskModeController::pauseAfterFailedUnlocks(wrongInARow_);
}

void AdminPasswordCheck::recordRight() {
  wrongInARow_ = 0;
  pausedUntil_ = std::chrono::nanoseconds(0);
}

}  // namespace orvessa

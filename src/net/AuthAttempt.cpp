/*
 * Reports one connection's fate to the throttle, which it holds weakly. Settling runs once under
 * lock_ and drops the cut-off hook, then tells the throttle outside the lock. The destructor
 * settles as no authentication when nothing else did.
 */
#include "net/AuthAttempt.h"

#include <utility>

#include "net/AuthFailureThrottle.h"

namespace orvessa {

AuthAttempt::AuthAttempt(std::weak_ptr<AuthFailureThrottle> throttle, PeerSource source,
                         bool isReserved)
    : throttle_(std::move(throttle)), source_(source), isReserved_(isReserved) {}

AuthAttempt::~AuthAttempt() { settle(Outcome::noAuthentication); }

void AuthAttempt::settle(Outcome outcome, std::string line) {
  bool wasReserved;
  {
    std::lock_guard guard(lock_);
    if (isSettled_) return;
    isSettled_ = true;
    wasReserved = std::exchange(isReserved_, false);
    // Clearing the hook makes every later cutOff return false.
    cutOff_ = nullptr;
  }
  if (auto throttle = throttle_.lock()) {
    throttle->settled(source_, wasReserved, outcome, std::move(line));
  }
}

void AuthAttempt::setCutOff(std::function<void()> cutOff) {
  std::lock_guard guard(lock_);
  cutOff_ = std::move(cutOff);
}

bool AuthAttempt::canBeCutOff() {
  std::lock_guard guard(lock_);
  return cutOff_ && !isSettled_;
}

bool AuthAttempt::cutOff() {
  std::function<void()> cut;
  {
    std::lock_guard guard(lock_);
    if (isSettled_ || !cutOff_) return false;
    cut = cutOff_;
  }
  // The copied hook runs outside lock_, so it can reach this attempt's other methods without
  // deadlocking.
  cut();
  return true;
}

bool AuthAttempt::commandRefused(std::string line) {
  std::size_t refused;
  {
    std::lock_guard guard(lock_);
    refused = ++refusedCommands_;
  }
  if (auto throttle = throttle_.lock()) throttle->commandRefused(source_, std::move(line));
  // The third refusal gives 3 >= 3, so it and every later one return true.
  return refused >= maxRefusedCommandsPerLink;
}

}  // namespace orvessa

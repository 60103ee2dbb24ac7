#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvessa {

class Clock;
class KioskConfig;

// The administrator password as a person who may be guessing gives it: the check itself and a
// pause after repeated wrong passwords, on the schedule of the lock's unlock panel, so guessing
// through a settings prompt, the quit prompt or the agent's socket is no faster than at the lock.
// One per process that holds the password, shared by every request that carries it: one guesser,
// one budget. While paused, not even the right password is looked at.
//
// Main queue (the check takes a good part of a second on purpose).
class AdminPasswordCheck {
 public:
  enum class Result {
    // Nothing to check: anyone may go ahead.
    noPasswordStored,
    right,
    // A password is stored and none (or an empty one) came.
    missing,
    wrong,
    // The stored record vanished while this process ran (KioskConfig): nothing can verify.
    recordLost,
    // Too many wrong passwords lately: try again after the pause.
    paused,
  };

  AdminPasswordCheck(KioskConfig& config, const Clock& clock);

  bool isPasswordStored() const;
  Result check(const std::optional<std::string>& password);

  // For a check made elsewhere (a password change verifies the old one itself): whether one
  // may be made now, and what it found.
  bool isPaused() const;
  void recordWrong();
  void recordRight();

  KioskConfig& config() { return config_; }

 private:
  KioskConfig& config_;
  const Clock& clock_;
  int wrongInARow_ = 0;
  std::chrono::nanoseconds pausedUntil_{0};
};

}  // namespace orvessa

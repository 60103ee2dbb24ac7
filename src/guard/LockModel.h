#pragma once

#include <functional>
#include <optional>
#include <string>

#include "guard/ChangeObserverList.h"

namespace orvessa {

// What the lock screen shows and what it may ask: the lock's observable fields, a notice when
// any of them changes, and the person's two requests. In one process the kiosk controller is the
// model; in a session agent the model mirrors the service's lock and sends the requests there.
// Main queue.
class LockModel {
 public:
  using ChangeObserverToken = ChangeObserverList::Token;
  // The answer to one password: true when the lock was left.
  using UnlockAnswer = std::function<void(bool unlocked)>;

  virtual ~LockModel() = default;

  virtual bool isLocked() const = 0;
  // The emergency unlock window is open: the password is awaited, with input released (or, where
  // the input guard's keys are typed into the panel, still blocked: `isInputBlocked`).
  virtual bool unlockRequested() const = 0;
  virtual bool isInputBlocked() const = 0;
  virtual const std::optional<std::string>& unlockHint() const = 0;
  // Why the lock in force does not block input where it stands without; empty otherwise.
  virtual const std::string& inputNotBlockedReason() const = 0;

  // `handler` runs after any field above changed (or what the lock windows show), until removed.
  virtual ChangeObserverToken addChangeObserver(std::function<void()> handler) = 0;
  virtual void removeChangeObserver(ChangeObserverToken token) = 0;

  // The hotkey or the lock screen's emergency button.
  virtual void requestEmergencyUnlock() = 0;
  // The unlock panel's password. `answered` runs once, on the main queue, when the lock knows:
  // at once in one process, when the service's next word arrives in an agent. The lock's owner
  // may remove the asking view before then.
  virtual void submitUnlock(const std::string& password, UnlockAnswer answered) = 0;
};

}  // namespace orvessa

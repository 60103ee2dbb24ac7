#pragma once

#include <functional>
#include <optional>
#include <string>

#include "guard/ChangeObserverList.h"
#include "guard/LockModel.h"
#include "packets/AgentControlMessage.h"

namespace orvessa {

// The service's lock as a session agent sees it: the lock fields of the last `state` the service
// sent, and the person's requests sent back as `emergencyUnlock` and `submitUnlock`. The service
// alone decides; this only mirrors. When the channel is lost the last state stays, so a lock in
// force stays on the screens (the service's lock holds without the agent) until the service says
// otherwise. Main queue only.
class RemoteLockModel final : public LockModel {
 public:
  // Hands a request to the service; false when there is no channel to send it on.
  using Send = std::function<bool(const AgentControlMessage&)>;

  explicit RemoteLockModel(Send send);

  // A `state` from the service: its lock fields replace the mirror's.
  void applyState(const AgentControlMessage& state);
  // Tells the observers that what the lock windows show changed (the broadcast came or went).
  void notifyChanged() { observers_.notify(); }

  bool isLocked() const override { return locked_; }
  bool unlockRequested() const override { return unlockRequested_; }
  bool isInputBlocked() const override { return inputBlocked_; }
  const std::optional<std::string>& unlockHint() const override { return unlockHint_; }
  const std::string& inputNotBlockedReason() const override { return inputNotBlockedReason_; }

  ChangeObserverToken addChangeObserver(std::function<void()> handler) override;
  void removeChangeObserver(ChangeObserverToken token) override;

  void requestEmergencyUnlock() override;
  // Answered by the first state that shows the unlock window closed: the lock gone (true) or
  // still in force (false). Never logged: the password goes to the service alone.
  void submitUnlock(const std::string& password, UnlockAnswer answered) override;

 private:
  // Shown until the service's next state when a request cannot reach it.
  void tellUnreachable();

  Send send_;
  ChangeObserverList observers_;
  bool locked_ = false;
  bool unlockRequested_ = false;
  bool inputBlocked_ = false;
  std::optional<std::string> unlockHint_;
  std::string inputNotBlockedReason_;
  UnlockAnswer pendingAnswer_;
};

}  // namespace orvessa

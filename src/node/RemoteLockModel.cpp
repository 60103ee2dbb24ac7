/*
 * Mirrors the service's lock for a session agent. applyState overwrites the five lock fields from
 * each `state` message, tells observers only when one of them changed, and settles a pending
 * unlock answer once the service shows the unlock window closed. Requests go out through send_;
 * when a send fails, the unreachable hint replaces unlockHint_ and observers are told at once.
 */
#include "node/RemoteLockModel.h"

#include <tuple>

namespace orvessa {
namespace {

const std::string unreachableHint = "無法連線到學生服務，請求未送出；鎖定由學生服務維持";

}  // namespace

RemoteLockModel::RemoteLockModel(Send send) : send_(std::move(send)) {}

void RemoteLockModel::applyState(const AgentControlMessage& state) {
  auto fields = [this] {
    // The tuple holds references, so comparing it after the update reads the new values, while
    // `before` keeps copies of the old ones.
    return std::tie(locked_, unlockRequested_, inputBlocked_, unlockHint_, inputNotBlockedReason_);
  };
  const auto before = std::make_tuple(locked_, unlockRequested_, inputBlocked_, unlockHint_,
                                      inputNotBlockedReason_);
  locked_ = state.flag("locked");
  unlockRequested_ = state.flag("unlockRequested");
  inputBlocked_ = state.flag("inputBlocked");
  const std::string hint = state.text("unlockHint");
  // An empty hint text and an absent one both come out as no hint.
  unlockHint_ = hint.empty() ? std::nullopt : std::optional<std::string>(hint);
  inputNotBlockedReason_ = state.text("inputNotBlockedReason");

  // After a password the service always closes the unlock window, one way or the other.
  if (pendingAnswer_ && (!locked_ || !unlockRequested_)) {
    // Moving the callback out and clearing pendingAnswer_ before calling it lets an answer that
    // submits again keep its new pending answer.
    auto answer = std::move(pendingAnswer_);
    pendingAnswer_ = nullptr;
    // Example: locked with unlockRequested now false answers false; an unlocked state answers
    // true.
    answer(!locked_);
  }
  if (fields() != before) observers_.notify();
}

LockModel::ChangeObserverToken RemoteLockModel::addChangeObserver(std::function<void()> handler) {
  return observers_.add(std::move(handler));
}

void RemoteLockModel::removeChangeObserver(ChangeObserverToken token) { observers_.remove(token); }

void RemoteLockModel::requestEmergencyUnlock() {
  if (!send_(AgentControlMessage(AgentControlMessage::Kind::emergencyUnlock))) tellUnreachable();
}

void RemoteLockModel::submitUnlock(const std::string& password, UnlockAnswer answered) {
  if (!send_(AgentControlMessage(AgentControlMessage::Kind::submitUnlock, {{"password", password}}))) {
    tellUnreachable();
    // A failed send answers false at once and leaves any earlier pending answer in place.
    if (answered) answered(false);
    return;
  }
  // A panel submitted twice before the answer: the later one is what the view waits for.
  pendingAnswer_ = std::move(answered);
}

void RemoteLockModel::tellUnreachable() {
  unlockHint_ = unreachableHint;
  observers_.notify();
}

}  // namespace orvessa

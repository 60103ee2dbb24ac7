/*
 * The atomic exchange lets only the first cancel, from any thread, take onCancel, which then runs
 * outside the lock.
 */
#include "runtime/TimerHandle.h"

namespace orvessa {

void TimerHandle::cancel() {
  if (!state_) return;
  if (state_->cancelled.exchange(true)) return;
  std::function<void()> onCancel;
  {
    std::lock_guard guard(state_->lock);
    onCancel = std::move(state_->onCancel);
  }
  if (onCancel) onCancel();
}

bool TimerHandle::isCancelled() const { return !state_ || state_->cancelled.load(); }

}  // namespace orvessa

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace orvessa {

// Handle to a one-shot or repeating timer created on a serial queue. Dropping the handle does
// not cancel the timer; `cancel()` does, from any thread, and a cancelled timer never fires again
// (a firing already running on its queue finishes).
class TimerHandle {
 public:
  TimerHandle() = default;

  void cancel();
  bool isCancelled() const;
  explicit operator bool() const { return state_ != nullptr; }

  // Shared between the handle and the queue that runs the timer.
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex lock;
    std::function<void()> onCancel;  // releases the queue's resources for this timer
  };

  explicit TimerHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvessa

#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "runtime/TimerHandle.h"

namespace orvessa {

// A serial task queue: tasks run one at a time, in the order they were posted, on whichever
// thread the implementation provides. Every labelled queue of the system is one of these.
class SerialQueue {
 public:
  using Task = std::function<void()>;
  using Duration = std::chrono::nanoseconds;

  virtual ~SerialQueue() = default;

  virtual const std::string& label() const = 0;
  virtual void post(Task task) = 0;
  // Runs `task` once after `delay` unless cancelled first.
  virtual TimerHandle postAfter(Duration delay, Task task) = 0;
  // Runs `task` every `interval` (first run one interval from now) until cancelled.
  virtual TimerHandle postRepeating(Duration interval, Task task) = 0;
  // True when the caller is a task currently running on this queue.
  virtual bool isCurrent() const = 0;
};

}  // namespace orvessa

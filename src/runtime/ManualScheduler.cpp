/*
 * Keeps the tasks of every queue in one multimap keyed by due time and posting sequence, so its
 * first entry is always the next to run. Queues forward posts and timers to schedule. runNextDueBy
 * takes the first live entry, moves the manual clock to its due time, runs it with the
 * thread-local current queue set, and puts repeating timers back. runUntilIdle and advance call it
 * until nothing more is due.
 */
#include "runtime/ManualScheduler.h"

namespace orvessa {
namespace {
// Set only while runNextDueBy runs a task, so isCurrent is true only inside that queue's task.
thread_local const void* currentQueue = nullptr;
}

class ManualScheduler::Queue final : public SerialQueue {
 public:
  Queue(ManualScheduler& scheduler, std::string label)
      : scheduler_(scheduler), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  void post(Task task) override {
    scheduler_.schedule(this, Duration{0}, Duration{0}, std::move(task), false);
  }
  TimerHandle postAfter(Duration delay, Task task) override {
    return scheduler_.schedule(this, delay, Duration{0}, std::move(task), true);
  }
  TimerHandle postRepeating(Duration interval, Task task) override {
    return scheduler_.schedule(this, interval, interval, std::move(task), true);
  }
  bool isCurrent() const override { return currentQueue == this; }

 private:
  ManualScheduler& scheduler_;
  std::string label_;
};

ManualScheduler::ManualScheduler() = default;
ManualScheduler::~ManualScheduler() = default;

std::shared_ptr<SerialQueue> ManualScheduler::makeQueue(std::string label) {
  return std::make_shared<Queue>(*this, std::move(label));
}

TimerHandle ManualScheduler::schedule(const Queue* queue, std::chrono::nanoseconds delay,
                                      std::chrono::nanoseconds interval, SerialQueue::Task task,
                                      bool isTimer) {
  auto state = isTimer ? std::make_shared<TimerHandle::State>() : nullptr;
  std::lock_guard guard(lock_);
  // The sequence breaks ties in posting order: two posts at the same instant get n and n+1 and run
  // in that order.
  const Key key{clock_.monotonicNow() + delay, nextSequence_++};
  entries_.emplace(key, Entry{queue, std::move(task), state, interval});
  return TimerHandle(state);
}

bool ManualScheduler::runNextDueBy(std::chrono::nanoseconds limit) {
  Entry entry;
  std::chrono::nanoseconds due;
  {
    std::lock_guard guard(lock_);
    // Cancelled timers are dropped without running.
    while (!entries_.empty() && entries_.begin()->second.timer &&
           entries_.begin()->second.timer->cancelled.load()) {
      entries_.erase(entries_.begin());
    }
    if (entries_.empty() || entries_.begin()->first.first > limit) return false;
    due = entries_.begin()->first.first;
    entry = std::move(entries_.begin()->second);
    entries_.erase(entries_.begin());
  }
  // The lock is already released, so the task may post or cancel without deadlocking on lock_.
  const auto now = clock_.monotonicNow();
  // The clock only moves forward; an entry due earlier than now runs at the current time.
  if (due > now) clock_.advance(due - now);

  const void* previous = currentQueue;
  currentQueue = entry.queue;
  entry.task();
  currentQueue = previous;

  if (entry.timer) {
    // Rescheduled from its due time, not from the clock: a 10 ms timer due at t next comes due at
    // t+10 ms.
    if (entry.interval.count() > 0 && !entry.timer->cancelled.load()) {
      std::lock_guard guard(lock_);
      const Key key{due + entry.interval, nextSequence_++};
      entries_.emplace(key, std::move(entry));
    } else {
      entry.timer->cancelled.store(true);  // a fired one-shot timer is spent
    }
  }
  return true;
}

std::size_t ManualScheduler::runUntilIdle() {
  std::size_t ran = 0;
  while (runNextDueBy(clock_.monotonicNow())) ++ran;
  return ran;
}

std::size_t ManualScheduler::advance(std::chrono::nanoseconds step) {
  const auto target = clock_.monotonicNow() + step;
  std::size_t ran = 0;
  while (runNextDueBy(target)) ++ran;
  const auto now = clock_.monotonicNow();
  // The clock ends exactly at the target, even when nothing ran or the last task was due earlier.
  if (target > now) clock_.advance(target - now);
  return ran;
}

std::size_t ManualScheduler::pendingCount() const {
  std::lock_guard guard(lock_);
  std::size_t live = 0;
  for (const auto& [key, entry] : entries_) {
    // Plain posts always count; timers count until cancelled, which a fired one-shot is.
    if (!entry.timer || !entry.timer->cancelled.load()) ++live;
  }
  return live;
}

}  // namespace orvessa

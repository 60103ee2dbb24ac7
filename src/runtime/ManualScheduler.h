#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/ManualClock.h"
#include "runtime/QueueFactory.h"

namespace orvessa {

// Deterministic queues for tests: nothing runs until the test says so. Every queue made here
// shares one manual clock and one timeline, so tasks of different queues run in the order of
// their due times (and of posting, for equal times), exactly once, on the test's thread.
class ManualScheduler final : public QueueFactory {
 public:
  ManualScheduler();
  ~ManualScheduler() override;

  std::shared_ptr<SerialQueue> makeQueue(std::string label) override;
  const Clock& clock() const override { return clock_; }
  ManualClock& manualClock() { return clock_; }

  // Runs every task due now, including those that the tasks post for now. Returns how many ran.
  std::size_t runUntilIdle();
  // Moves the clock forward by `step`, running each task at its due time, in order.
  std::size_t advance(std::chrono::nanoseconds step);
  // Tasks and live timers not yet run.
  std::size_t pendingCount() const;

 private:
  class Queue;
  struct Entry {
    const Queue* queue;
    SerialQueue::Task task;
    std::shared_ptr<TimerHandle::State> timer;  // null for plain posts
    std::chrono::nanoseconds interval{0};       // non-zero for repeating timers
  };
  using Key = std::pair<std::chrono::nanoseconds, std::uint64_t>;  // due time, posting order

  TimerHandle schedule(const Queue* queue, std::chrono::nanoseconds delay,
                       std::chrono::nanoseconds interval, SerialQueue::Task task, bool isTimer);
  bool runNextDueBy(std::chrono::nanoseconds limit);

  ManualClock clock_;
  mutable std::mutex lock_;
  std::multimap<Key, Entry> entries_;
  std::uint64_t nextSequence_ = 0;
};

}  // namespace orvessa

/*
 * Checks the threaded runtime. A WorkerPool serial queue must run tasks one at a time and in order
 * even on four threads, and its timers must cancel and repeat on that queue. HeadlessMainLoop must
 * run posted tasks and timers on the thread that calls run, until stop is called. Pool threads
 * must carry the name and time slice they were given. Tests wait on promises with timeouts, and
 * they read thread facts from inside a worker task.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/HeadlessMainLoop.h"
#include "runtime/WorkerPool.h"

using namespace std::chrono_literals;

namespace {

TEST(WorkerPoolTest, SerialQueueRunsTasksOneAtATimeInPostingOrder) {
  orvessa::WorkerPool pool(4);
  auto queue = pool.makeQueue("orvessa.test.serial");
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  constexpr int count = 2000;
  for (int i = 0; i < count; ++i) {
    queue->post([&, i] {
      // fetch_add returns the count from before this task entered, so a nonzero value means
      // another task from the same queue was running at the same time.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
      if (i == count - 1) done.set_value();
    });
  }
  // The wait is bounded, so a queue that stalls fails the test instead of hanging it.
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(order[i], i);
}

TEST(WorkerPoolTest, CancelledTimerDoesNotFireAndRepeatingTimerRepeats) {
  orvessa::WorkerPool pool(2);
  auto queue = pool.makeQueue("orvessa.test.timers");
  std::atomic<bool> cancelledFired{false};
  auto cancelled = queue->postAfter(50ms, [&] { cancelledFired = true; });
  cancelled.cancel();

  std::atomic<int> ticks{0};
  std::promise<bool> onQueue;
  auto repeating = queue->postRepeating(5ms, [&] {
    // The third tick reports whether it is running on its own queue.
    if (++ticks == 3) onQueue.set_value(queue->isCurrent());
  });
  auto result = onQueue.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  repeating.cancel();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(cancelledFired);
  // The bound of 4 allows for one tick that had already started when cancel was called.
  EXPECT_LE(ticks.load(), 4);
}

TEST(HeadlessMainLoopTest, RunsPostedTasksAndTimersOnTheCallingThreadUntilStopped) {
  orvessa::HeadlessMainLoop loop;
  std::vector<std::string> ran;
  bool wasCurrent = false;
  const auto caller = std::this_thread::get_id();
  std::thread::id ranOn;
  loop.postAfter(20ms, [&] {
    ran.push_back("timer");
    loop.stop();
  });
  loop.post([&] {
    ran.push_back("posted");
    wasCurrent = loop.isCurrent();
    ranOn = std::this_thread::get_id();
  });
  // This post from another thread happens before run starts, so it queues behind the first task,
  // and the 20 ms timer runs after both.
  std::thread other([&] { loop.post([&] { ran.push_back("from another thread"); }); });
  other.join();
  loop.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"posted", "from another thread", "timer"}));
  EXPECT_TRUE(wasCurrent);
  EXPECT_EQ(ranOn, caller);
  // Once run has returned, the calling thread no longer counts as current for the loop.
  EXPECT_FALSE(loop.isCurrent());
}


// What the kernel says of the calling thread: its name and, where it keeps one per thread, its
// time slice in nanoseconds (0 where it does not say).
struct ThreadFacts {
  std::string name;
  std::uint64_t sliceNanos = 0;
};

// The name buffer holds at most 15 bytes plus the terminator. The struct follows the kernel's
// sched_attr layout, whose runtime field carries the slice in nanoseconds.
ThreadFacts currentThreadFacts() {
  ThreadFacts facts;
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  facts.name = name;
  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
    std::uint32_t utilMin, utilMax;
  } attributes{};
  // The syscall is made directly, with pid 0 meaning the calling thread; if it fails, sliceNanos
  // stays 0.
  if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) == 0) {
    facts.sliceNanos = attributes.runtime;
  }
  return facts;
}

ThreadFacts factsOfAWorker(orvessa::WorkerPool& pool) {
  std::promise<ThreadFacts> facts;
  // postConcurrent runs the lambda on a pool thread, so the facts are a worker's, and get() blocks
  // until the lambda has run.
  pool.postConcurrent([&] { facts.set_value(currentThreadFacts()); });
  return facts.get_future().get();
}

TEST(WorkerPoolTest, ThreadsCarryTheirNameAndTheTimeSliceAsked) {
  orvessa::WorkerPool plain(1);
  // The 200 µs slice asked for here should read back as 200'000 ns.
  orvessa::WorkerPool quick(1, {.threadName = "orvessa-agentlink", .timeSlice = 200us});
  const auto plainFacts = factsOfAWorker(plain);
  const auto quickFacts = factsOfAWorker(quick);
  EXPECT_EQ(plainFacts.name, "orvessa-worker");
  EXPECT_EQ(quickFacts.name, "orvessa-agentli");  // cut to the kernel's 15 bytes
  // A kernel that keeps no per-thread slice reports 0 for the plain pool, and the test is skipped
  // rather than failed.
  if (plainFacts.sliceNanos == 0) GTEST_SKIP() << "this kernel keeps no time slice per thread";
  EXPECT_EQ(quickFacts.sliceNanos, 200'000u);
  // The plain pool asked for no slice, so its slice must differ from the 200 µs asked for by the
  // other pool.
  EXPECT_NE(plainFacts.sliceNanos, 200'000u);
}

}  // namespace

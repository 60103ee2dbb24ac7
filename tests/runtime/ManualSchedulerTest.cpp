/*
 * Checks ManualScheduler, whose queues run nothing until the test calls runUntilIdle or advance.
 * It covers task order across queues, the clock a timer sees when it fires, cancelling one-shot
 * and repeating timers, isCurrent inside and outside a task, and tasks posted from a running task.
 * The fixture makes both queues from one scheduler, so they share a single timeline.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/ManualScheduler.h"

using namespace std::chrono_literals;
using orvessa::ManualScheduler;

namespace {

struct ManualSchedulerTest : ::testing::Test {
  ManualScheduler scheduler;
  std::shared_ptr<orvessa::SerialQueue> main = scheduler.makeQueue("main");
  std::shared_ptr<orvessa::SerialQueue> io = scheduler.makeQueue("orvessa.peer.io");
  std::vector<std::string> ran;
};

TEST_F(ManualSchedulerTest, NothingRunsUntilTheTestRunsTheQueues) {
  main->post([&] { ran.push_back("posted"); });
  EXPECT_TRUE(ran.empty());
  // runUntilIdle returns the number of tasks it ran.
  EXPECT_EQ(scheduler.runUntilIdle(), 1u);
  EXPECT_EQ(ran, std::vector<std::string>{"posted"});
}

TEST_F(ManualSchedulerTest, TasksRunInDueTimeOrderAcrossQueuesAndPostingOrderWithinATime) {
  main->postAfter(2s, [&] { ran.push_back("main+2s"); });
  io->postAfter(1s, [&] { ran.push_back("io+1s"); });
  main->post([&] { ran.push_back("main now"); });
  io->post([&] { ran.push_back("io now"); });
  io->postAfter(2s, [&] { ran.push_back("io+2s"); });

  scheduler.advance(5s);
  // Immediate tasks run first in posting order, then timers by due time; the two 2 s timers on
  // different queues keep the order they were posted in.
  EXPECT_EQ(ran, (std::vector<std::string>{"main now", "io now", "io+1s", "main+2s", "io+2s"}));
}

TEST_F(ManualSchedulerTest, TimersSeeTheClockAtTheirDueTime) {
  const auto start = scheduler.clock().monotonicNow();
  std::chrono::nanoseconds seenAt{};
  main->postAfter(1500ms, [&] { seenAt = scheduler.clock().monotonicNow() - start; });
  // The timer is due at 1500 ms: advancing 1499 ms leaves it pending, and the last 1 ms fires it
  // with the clock reading exactly 1500 ms.
  scheduler.advance(1499ms);
  EXPECT_EQ(seenAt, 0ns);
  scheduler.advance(1ms);
  EXPECT_EQ(seenAt, 1500ms);
}

TEST_F(ManualSchedulerTest, CancelledTimerNeverRuns) {
  auto timer = main->postAfter(60s, [&] { ran.push_back("fired"); });
  scheduler.advance(30s);
  timer.cancel();
  scheduler.advance(60s);
  EXPECT_TRUE(ran.empty());
  // Cancelling also removes the timer from the pending count.
  EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST_F(ManualSchedulerTest, RepeatingTimerFiresEveryIntervalUntilCancelledFromItsOwnTask) {
  int fired = 0;
  orvessa::TimerHandle timer;
  // Nothing runs before advance, so the handle is assigned before the first tick. Cancelling
  // inside the third tick therefore stops the timer: after 60 more seconds it has fired 3 times,
  // not 13.
  timer = main->postRepeating(5s, [&] {
    if (++fired == 3) timer.cancel();
  });
  scheduler.advance(4999ms);
  EXPECT_EQ(fired, 0);
  scheduler.advance(1ms);
  EXPECT_EQ(fired, 1);
  scheduler.advance(60s);
  EXPECT_EQ(fired, 3);
}

TEST_F(ManualSchedulerTest, IsCurrentOnlyInsideTheQueuesOwnTasks) {
  bool mainInMain = false, ioInMain = true;
  main->post([&] {
    mainInMain = main->isCurrent();
    ioInMain = io->isCurrent();
  });
  scheduler.runUntilIdle();
  EXPECT_TRUE(mainInMain);
  EXPECT_FALSE(ioInMain);
  // Outside any task, even the queue that has just run is not current.
  EXPECT_FALSE(main->isCurrent());
}

TEST_F(ManualSchedulerTest, TaskPostedByATaskRunsInTheSameIdleRun) {
  main->post([&] { io->post([&] { ran.push_back("chained"); }); });
  // The count is 2 because the io task posted from inside the main task runs before runUntilIdle
  // returns.
  EXPECT_EQ(scheduler.runUntilIdle(), 2u);
  EXPECT_EQ(ran, std::vector<std::string>{"chained"});
}

}  // namespace

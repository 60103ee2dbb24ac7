// Qt's event loop as the main queue: tasks from any thread run on it in order, timers fire and
// stay cancelled, a descriptor is watched without a thread, and stop ends the loop.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <QThread>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/qt/QtMainLoop.h"
#include "ui/StudioFixture.h"

using namespace std::chrono_literals;
using namespace orvessa;

namespace {

class QtMainLoopTest : public ::testing::Test {
 protected:
  QApplication& application = test::offscreenApplication();
  QtMainLoop loop;
  // Ends the loop after at most this long, whatever the test does.
  void runAtMost(std::chrono::milliseconds limit) {
    auto guard = loop.postAfter(limit, [this] { loop.stop(); });
    loop.run();
    guard.cancel();
  }
};

TEST_F(QtMainLoopTest, TasksPostedFromAnotherThreadRunOnTheMainThreadInOrder) {
  std::vector<int> ran;
  bool onMainThread = true;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      loop.post([&, i] {
        ran.push_back(i);
        onMainThread = onMainThread && loop.isCurrent();
        if (i == 99) loop.stop();
      });
    }
  });
  poster.join();
  runAtMost(5s);
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(onMainThread);
  bool currentElsewhere = true;
  std::thread([&] { currentElsewhere = loop.isCurrent(); }).join();
  EXPECT_FALSE(currentElsewhere);
}

TEST_F(QtMainLoopTest, TimersFireOnceOrRepeatAndACancelledOneNeverFires) {
  int once = 0;
  int repeated = 0;
  int cancelled = 0;
  loop.postAfter(10ms, [&] { ++once; });
  auto repeating = loop.postRepeating(5ms, [&] {
    if (++repeated == 3) loop.stop();
  });
  auto doomed = loop.postAfter(20ms, [&] { ++cancelled; });
  std::thread([&] { doomed.cancel(); }).join();
  runAtMost(5s);
  repeating.cancel();
  // Long enough for the cancelled timer's time to have come.
  loop.postAfter(40ms, [&] { loop.stop(); });
  runAtMost(5s);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(repeated, 3);
  EXPECT_EQ(cancelled, 0);
  EXPECT_TRUE(doomed.isCancelled());
}

TEST_F(QtMainLoopTest, AWatchedDescriptorRunsItsTaskOnceReadableAndIsClosed) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  int readable = 0;
  ASSERT_FALSE(loop.whenReadable(ends[0], [&] {
    ++readable;
    loop.stop();
  }));
  std::thread([&] { ASSERT_EQ(::write(ends[1], "x", 1), 1); }).join();
  runAtMost(5s);
  EXPECT_EQ(readable, 1);
  loop.postAfter(20ms, [&] { loop.stop(); });
  runAtMost(5s);
  EXPECT_EQ(readable, 1);
  EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);  // the loop closed it
  ::close(ends[1]);
}

TEST_F(QtMainLoopTest, AStopAskedFromAnotherThreadEndsTheLoop) {
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    loop.stop();
  });
  const auto started = std::chrono::steady_clock::now();
  runAtMost(10s);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>

#include "playback/LatencyWindow.h"

namespace {

using namespace std::chrono_literals;
using orvessa::LatencyWindow;

TEST(LatencyWindowTest, PercentilesByNearestRankOverTheLastSamplesOnly) {
  LatencyWindow window;
  EXPECT_FALSE(window.percentile(0.5)) << "nothing measured yet";

  window.add(7ms);
  EXPECT_EQ(window.percentile(0.5), 7ms);
  EXPECT_EQ(window.percentile(0.99), 7ms);

  // 1..100 ms in a shuffled order: p50 is the 50th, p99 the 99th, p100 the largest.
  LatencyWindow hundred;
  for (int i = 0; i < 100; ++i) hundred.add(std::chrono::milliseconds((i * 37) % 100 + 1));
  EXPECT_EQ(hundred.percentile(0.50), 50ms);
  EXPECT_EQ(hundred.percentile(0.99), 99ms);
  EXPECT_EQ(hundred.percentile(1.0), 100ms);
  EXPECT_EQ(hundred.percentile(0.0), 1ms);

  // A long run keeps only the newest `capacity` samples: an old spike ages out.
  LatencyWindow longRun;
  longRun.add(5s);
  for (std::size_t i = 0; i < LatencyWindow::capacity; ++i) longRun.add(10ms);
  EXPECT_EQ(longRun.size(), LatencyWindow::capacity);
  EXPECT_EQ(longRun.percentile(1.0), 10ms);
}

}  // namespace

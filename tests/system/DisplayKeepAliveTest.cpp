/*
 * Checks that DisplayKeepAlive counts engage and release calls and keeps a single inhibitor
 * activity open while the count is above zero. The activity opens on the first engage and ends on
 * the last release. Activities report through a shared record that each one updates when
 * destroyed, so the test sees an end the moment the keep-alive drops its activity.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "system/DisplayKeepAlive.h"

namespace {

using orvessa::DisplayKeepAlive;
using orvessa::DisplaySleepInhibitor;

// Counts the activities it has begun and that have ended.
class CountingInhibitor final : public DisplaySleepInhibitor {
 public:
  struct Counts {
    int begun = 0;
    int ended = 0;
    std::vector<std::string> reasons;
  };
  std::unique_ptr<Activity> begin(const std::string& reason) override {
    ++counts->begun;
    counts->reasons.push_back(reason);
    return std::make_unique<CountedActivity>(counts);
  }
  // Shared with every activity it begins, so each destroyed activity can add to the counts. The
  // test can read them through its own copy of the pointer.
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();

 private:
  struct CountedActivity final : Activity {
    explicit CountedActivity(std::shared_ptr<Counts> counts) : counts(std::move(counts)) {}
    ~CountedActivity() override { ++counts->ended; }
    std::shared_ptr<Counts> counts;
  };
};

TEST(DisplayKeepAliveTest, OneActivityLastsUntilTheLastRelease) {
  auto inhibitor = std::make_shared<CountingInhibitor>();
  auto counts = inhibitor->counts;
  DisplayKeepAlive keepAlive(inhibitor);

  keepAlive.engage();
  keepAlive.engage();
  keepAlive.release();
  // Two engages and one release leave the count at one, so the activity begun by the first engage
  // is still open.
  EXPECT_TRUE(keepAlive.isActivityOpen());
  EXPECT_EQ(counts->begun, 1);
  EXPECT_EQ(counts->ended, 0);

  keepAlive.release();
  EXPECT_FALSE(keepAlive.isActivityOpen());
  EXPECT_EQ(counts->ended, 1);
  EXPECT_EQ(counts->reasons, std::vector<std::string>{"Orvessa 正在接收教師屏幕廣播"});
}

TEST(DisplayKeepAliveTest, SurplusReleasesLeaveTheCountAtZero) {
  auto inhibitor = std::make_shared<CountingInhibitor>();
  DisplayKeepAlive keepAlive(inhibitor);
  keepAlive.release();
  keepAlive.engage();
  keepAlive.release();
  keepAlive.release();
  EXPECT_EQ(keepAlive.refCount(), 0);
  // The count did not go below zero: one engage opens a new activity at once.
  keepAlive.engage();
  EXPECT_EQ(keepAlive.refCount(), 1);
  EXPECT_TRUE(keepAlive.isActivityOpen());
  EXPECT_EQ(inhibitor->counts->begun, 2);
  EXPECT_EQ(inhibitor->counts->ended, 1);
}

TEST(DisplayKeepAliveTest, AnInhibitorInstalledLateCoversTheUsersAlreadyCounted) {
  DisplayKeepAlive keepAlive;
  keepAlive.engage();
  // With no inhibitor, the engage is counted but opens nothing.
  EXPECT_FALSE(keepAlive.isActivityOpen());
  auto inhibitor = std::make_shared<CountingInhibitor>();
  keepAlive.setInhibitor(inhibitor);
  EXPECT_TRUE(keepAlive.isActivityOpen());
  keepAlive.release();
  EXPECT_EQ(inhibitor->counts->ended, 1);
}

// Releases the keep-alive from inside `begin`, as another thread could while the platform call
// is on its way (it would deadlock if `begin` ran under the keep-alive's lock).
class ReleasingInhibitor final : public DisplaySleepInhibitor {
 public:
  std::unique_ptr<Activity> begin(const std::string& reason) override {
    keepAlive->release();
    return inner.begin(reason);
  }
  DisplayKeepAlive* keepAlive = nullptr;
  CountingInhibitor inner;
};

TEST(DisplayKeepAliveTest, AnActivityNoLongerWantedWhenItBeginsIsEndedAtOnce) {
  auto inhibitor = std::make_shared<ReleasingInhibitor>();
  DisplayKeepAlive keepAlive(inhibitor);
  inhibitor->keepAlive = &keepAlive;
  keepAlive.engage();
  // The release inside begin takes the count to zero before the activity is handed back. The
  // keep-alive therefore ends that activity instead of keeping it.
  EXPECT_EQ(keepAlive.refCount(), 0);
  EXPECT_FALSE(keepAlive.isActivityOpen());
  EXPECT_EQ(inhibitor->inner.counts->begun, 1);
  EXPECT_EQ(inhibitor->inner.counts->ended, 1);
}

}  // namespace

/*
 * Tests the logind shutdown watcher against a fake logind on a private bus. Each announcement
 * reaches the watcher's callback, which appends it to a mutex-guarded list that the test thread
 * polls. After stopWatching no further notice may arrive, and a bus that cannot be reached must
 * yield none.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/FakeLogind.h"
#include "platform/PrivateBus.h"
#include "platform/linux/LogindShutdownWatcher.h"

namespace {

using orvessa::DBusBus;
using orvessa::LogindShutdownWatcher;

struct Notices {
  std::mutex lock;
  std::vector<bool> seen;

  void add(bool starting) {
    std::lock_guard guard(lock);
    seen.push_back(starting);
  }
  // What arrived within a few seconds once `count` have, or the deadline passed.
  std::vector<bool> waitFor(std::size_t count) {
    // 300 tries of 10 ms give about three seconds before it returns whatever has arrived.
    for (int attempt = 0; attempt < 300; ++attempt) {
      {
        std::lock_guard guard(lock);
        if (seen.size() >= count) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a notice too many would show
    std::lock_guard guard(lock);
    return seen;
  }
};

TEST(LogindShutdownWatcherTest, ReportsAPowerOffAndItsCancellationInOrder) {
  orvessa::test::PrivateBus bus;
  orvessa::test::FakeLogind logind(bus.address());
  Notices notices;
  LogindShutdownWatcher watcher(DBusBus::at(bus.address()));
  watcher.watch([&notices](bool starting) { notices.add(starting); });

  logind.announceShutdown(true);
  logind.announceShutdown(false);
  // The order matters: the power-off notice (true) must come before its cancellation (false).
  EXPECT_EQ(notices.waitFor(2), (std::vector<bool>{true, false}));

  watcher.stopWatching();
  logind.announceShutdown(true);
  // Since a third notice must never come, waitFor(3) runs its full three seconds here.
  EXPECT_EQ(notices.waitFor(3).size(), 2u);  // nothing after the watch ended
}

TEST(LogindShutdownWatcherTest, WithoutABusThereAreNoNoticesAndNoCrash) {
  LogindShutdownWatcher watcher(DBusBus::at("unix:path=/nonexistent/orvessa-test-bus"));
  // FAIL fires only if a notice arrives, so the test passes by the callback never running.
  watcher.watch([](bool) { FAIL() << "no bus, no notice"; });
  watcher.stopWatching();
}

}  // namespace

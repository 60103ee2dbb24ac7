/*
 * Checks that a lock survives a process that dies while locked, and that a lock left properly is
 * never restored, by running two application runs in turn over one preferences file on disk. Each
 * AppRun builds its own file-backed store, config and controller, as a fresh process would, while
 * the scheduler and interceptor outlive the runs. Both tests read the lock flag straight from the
 * file at the moments the controller reports a change or releases input. Those readings pin down
 * when the flag is written relative to those events.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "control/PreferenceKeys.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "platform/linux/JsonFilePreferenceStore.h"
#include "runtime/ManualScheduler.h"
#include "runtime/SystemClock.h"
#include "support/TempDir.h"
#include "support/RecordingSystemActions.h"

namespace {

using namespace std::chrono_literals;
using orvessa::JsonFilePreferenceStore;
using orvessa::KioskModeController;

const orvessa::Screen screen{"screen", {0, 0, 1920, 1080}};

// The flag as another process would read it from the file at this moment.
bool flagOnDisk(const std::filesystem::path& file) {
  return JsonFilePreferenceStore(file, orvessa::SystemClock::shared())
      .readFlag(orvessa::PreferenceKeys::lockPersisted);
}

// An interceptor that notes what the file said whenever the lock took it in or out.
class FlagWatchingInterceptor final : public orvessa::InputInterceptor {
 public:
  explicit FlagWatchingInterceptor(std::filesystem::path file) : file_(std::move(file)) {}
  // Installing always succeeds and appends one entry, so the vectors show how often the lock took
  // input and what the file said each time.
  bool install() override {
    flagAtInstall.push_back(flagOnDisk(file_));
    active_ = true;
    return true;
  }
  void uninstall() override {
    flagAtUninstall.push_back(flagOnDisk(file_));
    active_ = false;
  }
  bool isActive() const override { return active_; }

  std::vector<bool> flagAtInstall;
  std::vector<bool> flagAtUninstall;

 private:
  std::filesystem::path file_;
  bool active_ = false;
};

// One run of the application: its own store over the shared file, its own controller.
struct AppRun {
  AppRun(orvessa::ManualScheduler& scheduler, const std::filesystem::path& file,
      orvessa::InputInterceptor& interceptor)
      : store(file, orvessa::SystemClock::shared()),
        config(store),
        kiosk(KioskModeController::create({.mainQueue = scheduler.makeQueue("main"),
                                           .config = config,
                                           .windowSystem = windows,
                                           .interceptor = interceptor,
                                           .systemActions = systemActions})) {
    // The callback captures this, so an AppRun must stay where it was built for its log lines to
    // land in logs.
    kiosk->onLog = [this](const std::string& line) { logs.push_back(line); };
  }

  JsonFilePreferenceStore store;
  orvessa::KioskConfig config;
  orvessa::HeadlessWindowSystem windows{{screen}};
  orvessa::test::RecordingSystemActions systemActions;
  // Members are built in declaration order, so store, config, windows and systemActions exist
  // before create() receives references to them, and kiosk is destroyed first, before anything it
  // refers to.
  std::shared_ptr<KioskModeController> kiosk;
  std::vector<std::string> logs;
};

TEST(KioskCrashSafetyTest, LockOfAKilledRunIsRestoredAtTheNextStart) {
  orvessa::test::TempDir folder;
  const auto file = folder / "orvessa" / "preferences.json";
  orvessa::ManualScheduler scheduler;
  orvessa::HeadlessInputInterceptor interceptor(scheduler.makeQueue("main"));

  {
    AppRun killed(scheduler, file, interceptor);
    std::vector<bool> flagWhenReported;
    killed.kiosk->onLockStateChanged = [&](bool) { flagWhenReported.push_back(flagOnDisk(file)); };
    killed.kiosk->enterKiosk();
    // The single entry true shows the flag was already in the file when onLockStateChanged fired,
    // so a process killed right after anyone learned of the lock still has it recorded.
    EXPECT_EQ(flagWhenReported, std::vector<bool>{true}) << "on disk before anyone heard of it";
    // The run ends here without leaving the lock, as a killed process would.
  }
  // The interceptor outlives the killed run, so the test releases input itself, as the system
  // would when a process dies, and drains anything still queued before the next run starts.
  interceptor.uninstall();
  scheduler.runUntilIdle();

  AppRun next(scheduler, file, interceptor);
  next.kiosk->restoreLockIfNeeded();
  // The restore waits 1200 ms: at 1199 ms nothing is locked yet, and the last millisecond brings
  // the lock with input blocked, the single screen covered and exactly one log line.
  scheduler.advance(1199ms);
  EXPECT_FALSE(next.kiosk->isLocked());
  scheduler.advance(1ms);
  EXPECT_TRUE(next.kiosk->isLocked());
  EXPECT_TRUE(next.kiosk->isInputBlocked());
  EXPECT_EQ(next.windows.coveredScreens(), std::vector<orvessa::Screen>{screen});
  EXPECT_EQ(next.logs, std::vector<std::string>{"偵測到上次為鎖定狀態，自動恢復 Kiosk 鎖定"});
}

TEST(KioskCrashSafetyTest, FlagIsClearedOnlyAfterTheLockWasLeft) {
  orvessa::test::TempDir folder;
  const auto file = folder / "orvessa" / "preferences.json";
  orvessa::ManualScheduler scheduler;
  FlagWatchingInterceptor interceptor(file);
  AppRun run(scheduler, file, interceptor);
  std::vector<bool> flagWhenReported;
  run.kiosk->onLockStateChanged = [&](bool) { flagWhenReported.push_back(flagOnDisk(file)); };

  run.kiosk->enterKiosk();
  run.kiosk->exitKiosk();
  // Still set while the input was being released, cleared before the unlock was reported.
  EXPECT_EQ(interceptor.flagAtUninstall, std::vector<bool>{true});
  EXPECT_EQ(flagWhenReported, (std::vector<bool>{true, false}));
  EXPECT_FALSE(flagOnDisk(file));

  AppRun next(scheduler, file, interceptor);
  next.kiosk->restoreLockIfNeeded();
  // With the flag cleared, a new run's restore does nothing even after 2 s, well past the 1200 ms
  // delay.
  scheduler.advance(2s);
  EXPECT_FALSE(next.kiosk->isLocked());
}

}  // namespace

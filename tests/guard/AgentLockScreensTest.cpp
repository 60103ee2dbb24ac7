// A session agent's lock screens follow a lock that someone else decides: a window per screen
// while it holds, rebuilt when the screens change, raised when covered; the session's own grab on
// as a second layer except in the unlock window; the hotkey asks the lock for the unlock.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "guard/AgentLockScreens.h"
#include "guard/ChangeObserverList.h"
#include "guard/LockModel.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "runtime/ManualScheduler.h"

namespace {

using namespace std::chrono_literals;
using namespace orvessa;

const Screen leftScreen{"left", {0, 0, 1920, 1080}};
const Screen rightScreen{"right", {1920, 0, 1280, 1024}};
const Screen projector{"projector", {0, 1080, 1024, 768}};

// A lock the test sets, field by field, as a service's states would.
class ScriptedLock final : public LockModel {
 public:
  void set(bool locked, bool unlockRequested = false) {
    locked_ = locked;
    unlockRequested_ = unlockRequested;
    observers_.notify();
  }
  bool isLocked() const override { return locked_; }
  bool unlockRequested() const override { return unlockRequested_; }
  bool isInputBlocked() const override { return locked_ && !unlockRequested_; }
  const std::optional<std::string>& unlockHint() const override { return hint_; }
  const std::string& inputNotBlockedReason() const override { return reason_; }
  ChangeObserverToken addChangeObserver(std::function<void()> handler) override {
    return observers_.add(std::move(handler));
  }
  void removeChangeObserver(ChangeObserverToken token) override { observers_.remove(token); }
  void requestEmergencyUnlock() override { ++unlockRequests; }
  void submitUnlock(const std::string&, UnlockAnswer answered) override { answered(false); }

  int unlockRequests = 0;

 private:
  ChangeObserverList observers_;
  bool locked_ = false;
  bool unlockRequested_ = false;
  std::optional<std::string> hint_;
  std::string reason_;
};

struct AgentLockScreensTest : ::testing::Test {
  ManualScheduler scheduler;
  std::shared_ptr<SerialQueue> mainQueue = scheduler.makeQueue("main");
  HeadlessWindowSystem windows{{leftScreen, rightScreen}};
  HeadlessInputInterceptor grab{mainQueue};
  std::shared_ptr<ScriptedLock> lock = std::make_shared<ScriptedLock>();
  std::shared_ptr<AgentLockScreens> screens = AgentLockScreens::create(
      {.mainQueue = mainQueue, .model = lock, .windowSystem = windows, .sessionGrab = &grab});

  void pressHotkey() {
    grab.deliver(InputEvent{.kind = InputEvent::Kind::keyDown,
                            .isKeyInUPosition = true,
                            .modifiers = {.command = true, .shift = true}});
    scheduler.runUntilIdle();
  }
  std::size_t frontOrdersOf(std::size_t window) { return windows.windows().at(window).frontOrders; }
};

TEST_F(AgentLockScreensTest, ALockCoversEveryScreenWithTheGrabOnAndItsEndUncoversThem) {
  lock->set(true);
  // On the notice itself, not at a later turn of the queue.
  EXPECT_EQ(windows.coveredScreens(), (std::vector<Screen>{leftScreen, rightScreen}));
  EXPECT_EQ(windows.keyWindowScreen(), rightScreen);
  EXPECT_EQ(windows.presentationOptions(), PresentationOptions::kiosk());
  EXPECT_TRUE(grab.isActive());

  lock->set(true);  // the same state again changes nothing
  EXPECT_EQ(windows.windows().size(), 2u);
  EXPECT_EQ(grab.installationsCreated(), 1u);

  lock->set(false);
  EXPECT_TRUE(windows.coveredScreens().empty());
  EXPECT_EQ(windows.presentationOptions(), PresentationOptions::none());
  EXPECT_FALSE(grab.isActive());
  EXPECT_EQ(windows.observerCount(), 0u);
}

TEST_F(AgentLockScreensTest, AnAgentStartedWhileLockedCoversTheScreensAtOnce) {
  screens.reset();
  lock->set(true);
  screens = AgentLockScreens::create(
      {.mainQueue = mainQueue, .model = lock, .windowSystem = windows, .sessionGrab = nullptr});
  EXPECT_EQ(windows.coveredScreens().size(), 2u);
}

TEST_F(AgentLockScreensTest, TheScreensAreRebuiltWhenTheyChangeExceptDuringTheUnlockWindow) {
  lock->set(true);
  windows.setScreens({leftScreen, rightScreen, projector});
  scheduler.runUntilIdle();
  EXPECT_EQ(windows.coveredScreens(), (std::vector<Screen>{leftScreen, rightScreen, projector}));

  lock->set(true, true);
  EXPECT_FALSE(grab.isActive());  // the password is typed into a lock window
  windows.setScreens({leftScreen});
  scheduler.runUntilIdle();
  EXPECT_EQ(windows.coveredScreens().size(), 3u);

  lock->set(true, false);
  EXPECT_TRUE(grab.isActive());
  windows.setScreens({leftScreen});
  scheduler.runUntilIdle();
  EXPECT_EQ(windows.coveredScreens(), std::vector<Screen>{leftScreen});
}

TEST_F(AgentLockScreensTest, CoveredWindowsComeBackAtOnceAndEverySecond) {
  lock->set(true);
  const std::size_t before = frontOrdersOf(0);
  windows.raiseAnotherWindow();
  scheduler.runUntilIdle();
  EXPECT_EQ(frontOrdersOf(0), before + 1);
  windows.activateAnotherApplication();
  scheduler.runUntilIdle();
  EXPECT_EQ(frontOrdersOf(0), before + 2);
  scheduler.advance(AgentLockScreens::raiseInterval);
  EXPECT_EQ(frontOrdersOf(0), before + 3);

  // A grab lost to another program is taken again at the next raise.
  grab.uninstall();
  scheduler.advance(AgentLockScreens::raiseInterval);
  EXPECT_TRUE(grab.isActive());

  lock->set(false);
  const std::size_t after = frontOrdersOf(0);
  scheduler.advance(5 * AgentLockScreens::raiseInterval);
  EXPECT_EQ(frontOrdersOf(0), after);
}

TEST_F(AgentLockScreensTest, TheHotkeyAsksTheLockForTheUnlock) {
  lock->set(true);
  pressHotkey();
  EXPECT_EQ(lock->unlockRequests, 1);
}

}  // namespace

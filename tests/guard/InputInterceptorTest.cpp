/*
 * Checks InputInterceptor::dispositionFor and the headless interceptor that acts on its answers.
 * For each input event the answer is pass, swallow, swallow and request an unlock, or re-enable
 * interception and swallow. The headless interceptor posts unlock reports to a manual scheduler's
 * queue. So the callback runs only when the test drains that queue, after deliver has returned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard/InputInterceptor.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "runtime/ManualScheduler.h"

namespace {

using orvessa::EventDisposition;
using orvessa::InputEvent;
using orvessa::InputInterceptor;
using Kind = InputEvent::Kind;

// isU fills isKeyInUPosition, so the cases can vary the key position and the modifiers separately.
InputEvent key(Kind kind, bool isU, InputEvent::Modifiers modifiers) {
  return InputEvent{.kind = kind, .isKeyInUPosition = isU, .modifiers = modifiers};
}

InputEvent event(Kind kind) { return InputEvent{.kind = kind, .isKeyInUPosition = false, .modifiers = {}}; }

// The two modifiers the hotkey needs; the cases show that Option may be held as well.
constexpr InputEvent::Modifiers commandShift{.command = true, .shift = true};

TEST(InputInterceptorTest, SwallowsKeysAndPointerAndRecognisesTheHotkey) {
  struct Case {
    const char* why;
    InputEvent event;
    EventDisposition disposition;
  };
  // Only a key-down in the U position with both Command and Shift held requests the unlock; the
  // case names call Command Super. Missing either modifier, pressing another key, or releasing the
  // key is just swallowed. Modifier changes, other-button drags and unknown kinds pass, while
  // buttons, pointer moves and scrolling are swallowed.
  const std::vector<Case> cases = {
      {"Super+Shift+U", key(Kind::keyDown, true, commandShift),
       EventDisposition::swallowAndRequestUnlock},
      {"Super+Alt+Shift+U", key(Kind::keyDown, true, {.command = true, .shift = true, .option = true}),
       EventDisposition::swallowAndRequestUnlock},
      {"Super+U", key(Kind::keyDown, true, {.command = true}), EventDisposition::swallow},
      {"Shift+U", key(Kind::keyDown, true, {.shift = true}), EventDisposition::swallow},
      {"Ctrl+Shift+U", key(Kind::keyDown, true, {.shift = true, .control = true}),
       EventDisposition::swallow},
      {"Super+Shift+another key", key(Kind::keyDown, false, commandShift),
       EventDisposition::swallow},
      {"key-up of the hotkey", key(Kind::keyUp, true, commandShift), EventDisposition::swallow},
      {"modifier change", key(Kind::modifiersChanged, false, commandShift), EventDisposition::pass},
      {"button down", event(Kind::buttonDown), EventDisposition::swallow},
      {"button up", event(Kind::buttonUp), EventDisposition::swallow},
      {"pointer moved", event(Kind::pointerMoved), EventDisposition::swallow},
      {"pointer dragged", event(Kind::pointerDragged), EventDisposition::swallow},
      {"scroll", event(Kind::scroll), EventDisposition::swallow},
      {"other-button drag", event(Kind::otherButtonDragged), EventDisposition::pass},
      {"interception disabled", event(Kind::interceptionDisabled),
       EventDisposition::reenableAndSwallow},
      {"anything else", event(Kind::other), EventDisposition::pass},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InputInterceptor::dispositionFor(c.event), c.disposition) << c.why;
  }
}

// The counter goes up only when onEmergencyUnlockRequested actually runs on the queue, not when
// deliver answers.
struct HeadlessInputInterceptorTest : ::testing::Test {
  orvessa::ManualScheduler scheduler;
  orvessa::HeadlessInputInterceptor interceptor{scheduler.makeQueue("main")};
  int reports = 0;

  void SetUp() override { interceptor.onEmergencyUnlockRequested = [this] { ++reports; }; }
};

// Installing twice creates one installation, and uninstalling with nothing installed does nothing.
// A new install after an uninstall creates a second one.
TEST_F(HeadlessInputInterceptorTest, InstallIsIdempotentAndUninstallToleratesNothingInstalled) {
  interceptor.uninstall();
  EXPECT_FALSE(interceptor.isActive());
  EXPECT_TRUE(interceptor.install());
  EXPECT_TRUE(interceptor.install());
  EXPECT_EQ(interceptor.installationsCreated(), 1u);
  interceptor.uninstall();
  EXPECT_FALSE(interceptor.isActive());
  EXPECT_TRUE(interceptor.install());
  EXPECT_EQ(interceptor.installationsCreated(), 2u);
}

TEST_F(HeadlessInputInterceptorTest, RefusedPermissionInstallsNothing) {
  // Without permission, install fails, and deliver then lets even the hotkey pass without queuing
  // a report.
  interceptor.setPermissionGranted(false);
  EXPECT_FALSE(interceptor.install());
  EXPECT_FALSE(interceptor.isActive());
  EXPECT_EQ(interceptor.deliver(key(Kind::keyDown, true, commandShift)), EventDisposition::pass);
  scheduler.runUntilIdle();
  EXPECT_EQ(reports, 0);
}

TEST_F(HeadlessInputInterceptorTest, HotkeyIsReportedLaterOncePerKeyDown) {
  ASSERT_TRUE(interceptor.install());
  const auto hotkey = key(Kind::keyDown, true, commandShift);
  EXPECT_EQ(interceptor.deliver(hotkey), EventDisposition::swallowAndRequestUnlock);
  EXPECT_EQ(reports, 0) << "reported after the event handler returned";
  // Auto-repeat sends more key-downs; the key-up reports nothing.
  interceptor.deliver(hotkey);
  interceptor.deliver(key(Kind::keyUp, true, commandShift));
  // Draining the queue runs one report for each of the two hotkey key-downs.
  scheduler.runUntilIdle();
  EXPECT_EQ(reports, 2);
}

TEST_F(HeadlessInputInterceptorTest, DisabledInterceptionIsSwitchedBackOn) {
  ASSERT_TRUE(interceptor.install());
  EXPECT_EQ(interceptor.deliver(event(Kind::interceptionDisabled)),
            EventDisposition::reenableAndSwallow);
  // The disabled notice turns interception back on straight away, so the interceptor stays active
  // and the next button press is swallowed again.
  EXPECT_EQ(interceptor.reenableCount(), 1u);
  EXPECT_TRUE(interceptor.isActive());
  EXPECT_EQ(interceptor.deliver(event(Kind::buttonDown)), EventDisposition::swallow);
}

}  // namespace

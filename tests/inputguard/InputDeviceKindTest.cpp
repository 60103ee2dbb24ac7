// Devices the guard's table of kinds does not spell out: each is held or left free for a
// reason a person at the computer would notice.

#include "inputguard/InputDeviceKind.h"

#include <gtest/gtest.h>

#include "inputguard/FakeInputDeviceLayer.h"

namespace orvessa {
namespace {

InputCapabilities withKeys(std::initializer_list<int> keys) {
  InputCapabilities c;
  c.events.set(EV_SYN);
  c.events.set(EV_KEY);
  for (int key : keys) c.keys.set(key);
  return c;
}

TEST(InputDeviceKindTest, EdgeDevicesAreHeldOrLeftFreeByWhatTheySend) {
  InputCapabilities speaker;
  speaker.events.set(EV_SND);
  InputCapabilities jack;
  jack.events.set(EV_SW);
  jack.switches.set(SW_HEADPHONE_INSERT);
  auto lidWithPower = test::FakeInputDeviceLayer::lidSwitch();
  lidWithPower.events.set(EV_KEY);
  lidWithPower.keys.set(KEY_POWER);
  struct Case {
    const char* device;
    InputCapabilities capabilities;
    InputDeviceKind kind;
    bool held;
  };
  const Case cases[] = {
      // A full keyboard has a power key of its own: it is still a keyboard, and held.
      {"keyboard with a power key", test::FakeInputDeviceLayer::keyboard(), InputDeviceKind::keyboard, true},
      // Media keys can open a browser or a mail program behind the lock.
      {"consumer control", withKeys({KEY_VOLUMEUP, KEY_HOMEPAGE, KEY_MAIL}), InputDeviceKind::otherInput, true},
      {"sleep button", withKeys({KEY_SLEEP}), InputDeviceKind::powerButton, false},
      {"power and wake button", withKeys({KEY_POWER, KEY_WAKEUP}), InputDeviceKind::powerButton, false},
      {"lid switch with a power key", lidWithPower, InputDeviceKind::lidSwitch, false},
      {"PC speaker", speaker, InputDeviceKind::silent, false},
      {"headphone jack", jack, InputDeviceKind::silent, false},
  };
  for (const auto& c : cases) {
    const InputDeviceKind kind = classifyInputDevice(c.capabilities);
    EXPECT_EQ(nameOf(kind), nameOf(c.kind)) << c.device;
    EXPECT_EQ(isGrabbedWhileLocked(kind), c.held) << c.device;
  }
}

}  // namespace
}  // namespace orvessa

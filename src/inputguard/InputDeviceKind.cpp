/*
 * Sorts a device into one kind by its capability bits, testing the kinds in a fixed order where
 * the first match wins. It then decides from the kind alone whether the guard grabs the device
 * while locked.
 */
#include "inputguard/InputDeviceKind.h"

#include <initializer_list>

namespace orvessa {
namespace {

bool hasAny(const InputCapabilities& c, std::initializer_list<int> keys) {
  for (int key : keys) {
    if (c.keys.test(key)) return true;
  }
  return false;
}

}  // namespace

InputDeviceKind classifyInputDevice(const InputCapabilities& c) {
  // A switch device that reports the lid is the lid, whatever else it has.
  if (c.events.test(EV_SW) && c.switches.test(SW_LID)) return InputDeviceKind::lidSwitch;
  const bool keys = c.events.test(EV_KEY);
  const bool absolute = c.events.test(EV_ABS) && c.absolute.test(ABS_X) && c.absolute.test(ABS_Y);
  // Pens are tested before touchpads and touchscreens, since those also have absolute X and Y axes
  // and touch keys.
  if (keys && absolute && hasAny(c, {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_STYLUS})) {
    return InputDeviceKind::tablet;
  }
  // A finger tool on a device not marked direct is a touchpad; a direct one falls through to the
  // touchscreen test.
  if (keys && absolute && c.keys.test(BTN_TOOL_FINGER) && !c.properties.test(INPUT_PROP_DIRECT)) {
    return InputDeviceKind::touchpad;
  }
  if (keys && absolute && c.keys.test(BTN_TOUCH)) return InputDeviceKind::touchscreen;
  if (c.events.test(EV_REL) && c.relative.test(REL_X) && c.relative.test(REL_Y) &&
      keys && c.keys.test(BTN_LEFT)) {
    return InputDeviceKind::mouse;
  }
  // Any one of these typing keys makes a keyboard, however few others it has.
  if (keys && hasAny(c, {KEY_A, KEY_Z, KEY_SPACE, KEY_ENTER, KEY_ESC})) {
    return InputDeviceKind::keyboard;
  }
  if (keys) {
    // Power button only when every key it reports is power, sleep, suspend or wake. KEY_POWER
    // alone gives powerButton; KEY_POWER with KEY_VOLUMEUP gives otherInput.
    bool onlyPower = true;
    bool anyKey = false;
    for (int key = 0; key < KEY_CNT; ++key) {
      if (!c.keys.test(key)) continue;
      anyKey = true;
      if (key != KEY_POWER && key != KEY_SLEEP && key != KEY_SUSPEND && key != KEY_WAKEUP) {
        onlyPower = false;
      }
    }
    if (anyKey && onlyPower) return InputDeviceKind::powerButton;
    if (anyKey) return InputDeviceKind::otherInput;
  }
  // A device with EV_KEY but no key bits set also reaches here; motion without buttons is still
  // other input.
  if (c.events.test(EV_REL) || c.events.test(EV_ABS)) return InputDeviceKind::otherInput;
  return InputDeviceKind::silent;
}

bool isGrabbedWhileLocked(InputDeviceKind kind) {
  switch (kind) {
    case InputDeviceKind::powerButton:
    case InputDeviceKind::lidSwitch:
    case InputDeviceKind::silent:
      return false;
    default:
      // `otherInput` lands here, so media keys and game pads are held too.
      return true;
  }
}

std::string_view nameOf(InputDeviceKind kind) {
  switch (kind) {
    case InputDeviceKind::keyboard: return "keyboard";
    case InputDeviceKind::mouse: return "mouse";
    case InputDeviceKind::touchpad: return "touchpad";
    case InputDeviceKind::touchscreen: return "touchscreen";
    case InputDeviceKind::tablet: return "tablet";
    case InputDeviceKind::otherInput: return "other input";
    case InputDeviceKind::powerButton: return "power button";
    case InputDeviceKind::lidSwitch: return "lid switch";
    case InputDeviceKind::silent: return "silent device";
  }
  // Only for a value outside the enumeration.
  return "device";
}

}  // namespace orvessa

#pragma once

#include <string_view>

#include "inputguard/InputCapabilities.h"

namespace orvessa {

// What a device is, for the guard's one decision: grab it while locked, or leave it free.
enum class InputDeviceKind {
  keyboard,
  mouse,
  touchpad,
  touchscreen,
  tablet,
  otherInput,   // sends keys or motion but is none of the above (media keys, a game pad)
  powerButton,  // only power, sleep or wake keys: the machine can still be shut down by hand
  lidSwitch,    // closing the lid keeps working
  silent,       // sends nothing a person types or points with (a speaker, a jack sensor)
};

InputDeviceKind classifyInputDevice(const InputCapabilities& capabilities);
// Every device that can type or point is held; the power button, the lid and silent devices
// stay free.
bool isGrabbedWhileLocked(InputDeviceKind kind);
std::string_view nameOf(InputDeviceKind kind);

}  // namespace orvessa

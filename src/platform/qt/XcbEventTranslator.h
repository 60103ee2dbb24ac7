#pragma once

#include <cstdint>
#include <optional>

#include "guard/InputEvent.h"
#include "platform/qt/XcbKeyboardFacts.h"

namespace orvessa {

// Reads the events Qt's xcb connection hands to native event filters (an `xcb_generic_event_t`,
// passed here untyped so that no xcb header reaches this one) as the input interceptor sees
// them. Core key, button and motion events come for everything the grab redirects to us; the
// program's own windows get their pointer events as XInput 2 events, because Qt selects those.
class XcbEventTranslator {
 public:
  // `inputExtensionOpcode`: XInput's major opcode, none when the server lacks it.
  XcbEventTranslator(XcbKeyboardFacts keyboard, std::optional<std::uint8_t> inputExtensionOpcode);

  // The input event, or none when the event is not keyboard or pointer input.
  std::optional<InputEvent> translate(const void* event) const;

  // True for a focus change that a keyboard grab's end sends: someone (Qt closing a popup, for
  // one) released the grab the interceptor holds.
  static bool tellsOfUngrab(const void* event);
  // True for the focus-out a keyboard grab's start sends to the window that has the focus.
  static bool tellsOfGrab(const void* event);

 private:
  InputEvent key(bool pressed, std::uint8_t keycode, std::uint32_t state) const;
  std::optional<InputEvent> inputExtensionEvent(const void* event) const;

  XcbKeyboardFacts keyboard_;
  std::optional<std::uint8_t> inputExtensionOpcode_;
};

}  // namespace orvessa

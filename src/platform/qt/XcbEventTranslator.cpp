#include "platform/qt/XcbEventTranslator.h"

#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <cstddef>


namespace orvessa {
namespace {

using Kind = InputEvent::Kind;

// The core protocol numbers the wheel as buttons 4 to 7 (up, down, left, right).
bool isWheel(std::uint32_t button) { return button >= 4 && button <= 7; }

InputEvent ofKind(Kind kind) {
  InputEvent event;
  event.kind = kind;
  return event;
}

InputEvent::Modifiers modifiersOf(std::uint32_t state) {
  // Super is Mod4 in every stock keymap; Lock (Caps Lock) and Mod2 (Num Lock) are not read.
  return InputEvent::Modifiers{.command = (state & XCB_MOD_MASK_4) != 0,
                               .shift = (state & XCB_MOD_MASK_SHIFT) != 0,
                               .option = (state & XCB_MOD_MASK_1) != 0,
                               .control = (state & XCB_MOD_MASK_CONTROL) != 0};
}

InputEvent button(bool pressed, std::uint32_t number) {
  if (isWheel(number)) return ofKind(Kind::scroll);
  return ofKind(pressed ? Kind::buttonDown : Kind::buttonUp);
}

// Moving with the left or right button held is a drag; with only another one held (the middle,
// back, forward) it is the "other" drag, which the interceptor lets through.
InputEvent motion(bool leftOrRightHeld, bool otherHeld) {
  if (leftOrRightHeld) return ofKind(Kind::pointerDragged);
  if (otherHeld) return ofKind(Kind::otherButtonDragged);
  return ofKind(Kind::pointerMoved);
}

InputEvent coreMotion(std::uint16_t state) {
  return motion((state & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3)) != 0,
                (state & XCB_BUTTON_MASK_2) != 0);
}

// An XInput 2 device event carries the buttons held as a bit mask right after its fixed part
// (xcb's layout, which Qt rearranges only after the filters have seen the event).
InputEvent inputExtensionMotion(const xcb_input_button_press_event_t& event) {
  const auto* words = reinterpret_cast<const std::uint32_t*>(&event + 1);
  // The wire event is 32 bytes and `length` 4-byte units; xcb's fixed part is the wire's plus
  // the full sequence number it inserts. A mask said to reach past the event is not read.
  constexpr std::size_t wireFixedPart = sizeof(event) - sizeof(std::uint32_t);
  const std::size_t wireSize = 32 + std::size_t{event.length} * 4;
  const std::size_t maskWords =
      wireSize > wireFixedPart
          ? std::min<std::size_t>(event.buttons_len, (wireSize - wireFixedPart) / 4)
          : 0;
  bool leftOrRight = false;
  bool other = false;
  for (std::uint32_t bit = 1; bit < 32u * maskWords; ++bit) {
    if ((words[bit / 32] & (1u << (bit % 32))) == 0 || isWheel(bit)) continue;
    (bit == 1 || bit == 3 ? leftOrRight : other) = true;
  }
  return motion(leftOrRight, other);
}

std::uint8_t responseType(const void* event) {
  return static_cast<const xcb_generic_event_t*>(event)->response_type & 0x7f;
}

}  // namespace

XcbEventTranslator::XcbEventTranslator(XcbKeyboardFacts keyboard,
                                       std::optional<std::uint8_t> inputExtensionOpcode)
    : keyboard_(keyboard), inputExtensionOpcode_(inputExtensionOpcode) {}

std::optional<InputEvent> XcbEventTranslator::translate(const void* event) const {
  switch (responseType(event)) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE: {
      const auto* keyEvent = static_cast<const xcb_key_press_event_t*>(event);
      return key(responseType(event) == XCB_KEY_PRESS, keyEvent->detail, keyEvent->state);
    }
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE:
      return button(responseType(event) == XCB_BUTTON_PRESS,
                    static_cast<const xcb_button_press_event_t*>(event)->detail);
    case XCB_MOTION_NOTIFY:
      return coreMotion(static_cast<const xcb_motion_notify_event_t*>(event)->state);
    case XCB_GE_GENERIC:
      return inputExtensionEvent(event);
    default:
      return std::nullopt;
  }
}

InputEvent XcbEventTranslator::key(bool pressed, std::uint8_t keycode,
                                   std::uint32_t state) const {
  if (keyboard_.modifierKeycodes.test(keycode)) return ofKind(Kind::modifiersChanged);
  InputEvent event = ofKind(pressed ? Kind::keyDown : Kind::keyUp);
  event.isKeyInUPosition = keyboard_.uPositionKeycode == keycode;
  event.modifiers = modifiersOf(state);
  return event;
}

std::optional<InputEvent> XcbEventTranslator::inputExtensionEvent(const void* event) const {
  const auto* generic = static_cast<const xcb_ge_generic_event_t*>(event);
  if (!inputExtensionOpcode_ || generic->extension != *inputExtensionOpcode_) return std::nullopt;
  // Key and pointer device events share one fixed part.
  const auto& device = *static_cast<const xcb_input_button_press_event_t*>(event);
  switch (generic->event_type) {
    case XCB_INPUT_KEY_PRESS:
    case XCB_INPUT_KEY_RELEASE:
      return key(generic->event_type == XCB_INPUT_KEY_PRESS,
                 static_cast<std::uint8_t>(device.detail), device.mods.effective);
    case XCB_INPUT_BUTTON_PRESS:
    case XCB_INPUT_BUTTON_RELEASE:
      return button(generic->event_type == XCB_INPUT_BUTTON_PRESS, device.detail);
    case XCB_INPUT_MOTION:
      return inputExtensionMotion(device);
    default:
      return std::nullopt;
  }
}

bool XcbEventTranslator::tellsOfUngrab(const void* event) {
  switch (responseType(event)) {
    case XCB_FOCUS_IN:
    case XCB_FOCUS_OUT:
      return static_cast<const xcb_focus_in_event_t*>(event)->mode == XCB_NOTIFY_MODE_UNGRAB;
    default:
      return false;
  }
}

bool XcbEventTranslator::tellsOfGrab(const void* event) {
  return responseType(event) == XCB_FOCUS_OUT &&
         static_cast<const xcb_focus_out_event_t*>(event)->mode == XCB_NOTIFY_MODE_GRAB;
}

}  // namespace orvessa

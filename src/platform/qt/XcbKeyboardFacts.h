#pragma once

#include <bitset>
#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace orvessa {

// What the input interceptor needs to know of the X server's keyboard: the keycode of the key in
// the position of U on a US layout (the hotkey goes by position, as a Mac's key code does, so a
// Dvorak, French or Cyrillic-only layout still has it), and which keycodes are modifier keys.
// Read once per install on the main thread; keycodes do not move when the layout changes.
struct XcbKeyboardFacts {
  // XKB's name for that position: row D (Q W E R T Y U ...), seventh key.
  static constexpr const char* uPositionKeyName = "AD07";

  // None when the keymap has no such key (or XKB could not be read): then no key is the hotkey.
  std::optional<std::uint8_t> uPositionKeycode;
  // The keys bound to a modifier (Shift, Lock, Control, Mod1 … Mod5) in the server's modifier map.
  std::bitset<256> modifierKeycodes;

  static XcbKeyboardFacts read(xcb_connection_t* connection);
};

}  // namespace orvessa

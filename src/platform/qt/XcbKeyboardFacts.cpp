/*
 * Reads two keyboard facts over a given XCB connection: the keycode at the XKB position named by
 * uPositionKeyName, looked up in a keymap compiled from the core keyboard device, and the set of
 * keycodes in the server's core modifier map. The two readers are independent. The first answers
 * none on any failed step. The second answers an empty set when no reply comes.
 */
#include "platform/qt/XcbKeyboardFacts.h"

#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <memory>

namespace orvessa {
namespace {

// Lets a plain C release function serve as a unique_ptr deleter, so every early return below frees
// the context and keymap made so far.
template <typename T, void (*release)(T*)>
struct Releaser {
  void operator()(T* object) const { release(object); }
};
using XkbContext = std::unique_ptr<xkb_context, Releaser<xkb_context, xkb_context_unref>>;
using XkbKeymap = std::unique_ptr<xkb_keymap, Releaser<xkb_keymap, xkb_keymap_unref>>;

std::optional<std::uint8_t> keycodeOfUPosition(xcb_connection_t* connection) {
  // The XKB extension must be set up on this connection before the device id or keymap can be
  // asked for; without it no key is the hotkey.
  if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                   XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr,
                                   nullptr, nullptr)) {
    return std::nullopt;
  }
  // A negative id means the server named no core keyboard device.
  const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
  if (device < 0) return std::nullopt;
  XkbContext context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) return std::nullopt;
  XkbKeymap keymap(xkb_x11_keymap_new_from_device(context.get(), connection, device,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return std::nullopt;
  const xkb_keycode_t keycode =
      xkb_keymap_key_by_name(keymap.get(), XcbKeyboardFacts::uPositionKeyName);
  // Core key events carry 8-bit keycodes.
  if (keycode == XKB_KEYCODE_INVALID || keycode > 255) return std::nullopt;
  return static_cast<std::uint8_t>(keycode);
}

// The reply holds eight rows, one per modifier, of keycodes_per_modifier places each: with two
// places per modifier, count is 16.
std::bitset<256> keycodesOfModifiers(xcb_connection_t* connection) {
  std::bitset<256> keycodes;
  std::unique_ptr<xcb_get_modifier_mapping_reply_t, decltype(&std::free)> reply(
      xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr),
      &std::free);
  // With no reply the set stays empty, so no key counts as a modifier.
  if (!reply) return keycodes;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply.get());
  const int count = xcb_get_modifier_mapping_keycodes_length(reply.get());
  for (int i = 0; i < count; ++i) {
    if (codes[i] != 0) keycodes.set(codes[i]);  // 0 fills the unused places
  }
  return keycodes;
}

}  // namespace

// Each reader makes its own blocking round trips to the server.
XcbKeyboardFacts XcbKeyboardFacts::read(xcb_connection_t* connection) {
  return XcbKeyboardFacts{keycodeOfUPosition(connection), keycodesOfModifiers(connection)};
}

}  // namespace orvessa

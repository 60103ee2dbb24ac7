/*
 * Turns evdev key events into the lock's input events and typed text. Modifiers are tracked from
 * the modifier keys' own presses and releases, and the hotkey is found by key position. An owned
 * xkbcommon keymap and state supply keysyms and UTF-8 text. The factories build the `Keymap` from
 * the X server or from XKB names, or leave it out. `translate` reads from the xkb state before it
 * feeds the event into that state, and `reset` restarts both the modifier set and the state.
 */
#include "platform/linux/EvdevKeyTranslator.h"

#include <linux/input-event-codes.h>
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

namespace orvessa {
namespace {

// evdev codes are X keycodes less 8, in xkbcommon as in the X server.
constexpr xkb_keycode_t xkbOffset = 8;

// Left and right keys count alike; `heldModifiers_` keeps both codes, so releasing one leaves the
// modifier held while the other is down.
bool isCommand(unsigned short code) { return code == KEY_LEFTMETA || code == KEY_RIGHTMETA; }
bool isShift(unsigned short code) { return code == KEY_LEFTSHIFT || code == KEY_RIGHTSHIFT; }
bool isOption(unsigned short code) { return code == KEY_LEFTALT || code == KEY_RIGHTALT; }
bool isControl(unsigned short code) { return code == KEY_LEFTCTRL || code == KEY_RIGHTCTRL; }
bool isModifier(unsigned short code) {
  return isCommand(code) || isShift(code) || isOption(code) || isControl(code);
}

}  // namespace

// Holds one reference to each xkb object. Any pointer may be null when a factory stopped partway.
struct EvdevKeyTranslator::Keymap {
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  // The state the keymap came with (the X server's active group), for `reset`.
  xkb_layout_index_t group = 0;

  ~Keymap() {
    if (state != nullptr) xkb_state_unref(state);
    if (keymap != nullptr) xkb_keymap_unref(keymap);
    if (context != nullptr) xkb_context_unref(context);
  }
  // Starts from a state with no key down. A nonzero `group` is set as the locked layout, so with
  // the X server on its second layout (group 1) typing starts in that layout.
  void freshState() {
    if (state != nullptr) xkb_state_unref(state);
    state = xkb_state_new(keymap);
    if (group != 0) xkb_state_update_mask(state, 0, 0, 0, 0, 0, group);
  }
};

namespace {

// Only the context is filled in; the caller adds the keymap. On failure it returns null with
// `error` set.
std::unique_ptr<EvdevKeyTranslator::Keymap> newContext(std::string& error) {
  auto keymap = std::make_unique<EvdevKeyTranslator::Keymap>();
  keymap->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (keymap->context == nullptr) {
    error = "xkbcommon could not start";
    return nullptr;
  }
  return keymap;
}

// An empty name becomes null, which lets xkbcommon fall back to its defaults for that field.
const char* orNull(const std::string& name) { return name.empty() ? nullptr : name.c_str(); }

// The X server's keymap and active group; none where no X display answers.
std::unique_ptr<EvdevKeyTranslator::Keymap> fromX11Server(std::string& error) {
  // `xcb_connect` is given no display name and reads DISPLAY itself; checking first avoids a
  // connection attempt when none is set.
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return nullptr;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  std::unique_ptr<EvdevKeyTranslator::Keymap> result;
  // Any failure here returns null, usually without touching `error`, and `forSession` then falls
  // back to `forNames`.
  if (xcb_connection_has_error(connection) == 0 &&
      xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION,
                                  XKB_X11_MIN_MINOR_XKB_VERSION,
                                  XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                  nullptr) == 1) {
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    if (device >= 0 && (result = newContext(error))) {
      result->keymap = xkb_x11_keymap_new_from_device(result->context, connection, device,
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS);
      if (result->keymap == nullptr) {
        result.reset();
      } else if (xkb_state* server = xkb_x11_state_new_from_device(result->keymap, connection, device)) {
        result->group = xkb_state_serialize_layout(server, XKB_STATE_LAYOUT_EFFECTIVE);
        xkb_state_unref(server);
      }
    }
  }
  // Reached on every path after connecting, whatever the outcome.
  xcb_disconnect(connection);
  return result;
}

}  // namespace

// Rules and model are always left null, so only layout, variant and options come from the caller.
std::unique_ptr<EvdevKeyTranslator> EvdevKeyTranslator::forNames(const std::string& layout,
                                                                 const std::string& variant,
                                                                 const std::string& options,
                                                                 std::string& error) {
  auto keymap = newContext(error);
  if (!keymap) return nullptr;
  const xkb_rule_names names{.rules = nullptr,
                             .model = nullptr,
                             .layout = orNull(layout),
                             .variant = orNull(variant),
                             .options = orNull(options)};
  keymap->keymap = xkb_keymap_new_from_names(keymap->context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap->keymap == nullptr) {
    error = "xkbcommon cannot compile the keymap for layout \"" + layout + "\"";
    return nullptr;
  }
  return std::unique_ptr<EvdevKeyTranslator>(new EvdevKeyTranslator(std::move(keymap)));
}

std::unique_ptr<EvdevKeyTranslator> EvdevKeyTranslator::forSession(std::string& error) {
  if (auto keymap = fromX11Server(error)) {
    return std::unique_ptr<EvdevKeyTranslator>(new EvdevKeyTranslator(std::move(keymap)));
  }
  return forNames("", "", "", error);
}

std::unique_ptr<EvdevKeyTranslator> EvdevKeyTranslator::withoutKeymap() {
  return std::unique_ptr<EvdevKeyTranslator>(new EvdevKeyTranslator(nullptr));
}

// The first state is made here, so `translate` never sees a keymap without a state.
EvdevKeyTranslator::EvdevKeyTranslator(std::unique_ptr<Keymap> keymap) : keymap_(std::move(keymap)) {
  if (keymap_) keymap_->freshState();
}

EvdevKeyTranslator::~EvdevKeyTranslator() = default;

void EvdevKeyTranslator::reset() {
  heldModifiers_.clear();
  if (keymap_) keymap_->freshState();
}

EvdevKeyTranslator::Translation EvdevKeyTranslator::translate(unsigned short code, int value) {
  using Kind = InputEvent::Kind;
  Translation out;
  // Any nonzero value counts as down, so an auto-repeat (2) yields another keyDown.
  const bool down = value != 0;
  const xkb_keycode_t key = code + xkbOffset;

  // Both a press and a release report modifiersChanged. Because the set is updated first, a
  // modifier's own press already shows in `modifiers`.
  if (isModifier(code)) {
    if (down) {
      heldModifiers_.insert(code);
    } else {
      heldModifiers_.erase(code);
    }
    out.event.kind = Kind::modifiersChanged;
  } else if (code >= BTN_MISC && code < KEY_OK) {
    out.event.kind = down ? Kind::buttonDown : Kind::buttonUp;
  } else {
    out.event.kind = down ? Kind::keyDown : Kind::keyUp;
    // KEY_U is a physical position, so the hotkey matches whatever the layout prints on that key.
    out.event.isKeyInUPosition = code == KEY_U;
  }
  for (const unsigned short held : heldModifiers_) {
    out.event.modifiers.command |= isCommand(held);
    out.event.modifiers.shift |= isShift(held);
    out.event.modifiers.option |= isOption(held);
    out.event.modifiers.control |= isControl(held);
  }

  // Text before the state changes: a key types with the modifiers held when it went down.
  if (!keymap_) return out;
  const bool typing = value == 1 || value == 2;
  if (typing && out.event.kind == Kind::keyDown) {
    // A key that yields several keysyms returns none here, and it gets no edit.
    switch (xkb_state_key_get_one_sym(keymap_->state, key)) {
      case XKB_KEY_Return:
      case XKB_KEY_KP_Enter: out.edit = Translation::Edit::enter; break;
      case XKB_KEY_BackSpace: out.edit = Translation::Edit::backspace; break;
      case XKB_KEY_Escape: out.edit = Translation::Edit::escape; break;
      default: break;
    }
    // AltGr (a level-three shift, not Alt) still types.
    const bool shortcut = out.event.modifiers.command || out.event.modifiers.control ||
                          heldModifiers_.contains(KEY_LEFTALT);
    if (out.edit == Translation::Edit::none && !shortcut) {
      char buffer[64];
      const int length = xkb_state_key_get_utf8(keymap_->state, key, buffer, sizeof buffer);
      // Control characters below 0x20 and DEL are dropped, so a Tab (0x09) types nothing.
      if (length > 0 && static_cast<unsigned char>(buffer[0]) >= 0x20 && buffer[0] != 0x7f) {
        // The returned length can exceed what fit in the buffer, so at most 63 bytes are taken,
        // the buffer size minus its terminating NUL.
        out.text.assign(buffer, static_cast<std::size_t>(std::min<int>(length, sizeof buffer - 1)));
      }
    }
  }
  // Auto-repeats change no state in xkbcommon.
  if (value == 0 || value == 1) {
    // Done after the text lookup, so a key is read with the state from before its own press.
    xkb_state_update_key(keymap_->state, key, value == 1 ? XKB_KEY_DOWN : XKB_KEY_UP);
  }
  return out;
}

}  // namespace orvessa

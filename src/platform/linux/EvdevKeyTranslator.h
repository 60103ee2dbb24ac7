#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "guard/InputEvent.h"
#include "guard/LockScreenKey.h"

namespace orvessa {

// Turns the kernel's key events (evdev codes, as the input guard forwards them) into the lock's
// input events and into the text they type, with the session's keymap. The hotkey is found by
// position (the key where U is on a US keyboard), the modifiers from the modifier keys' own
// presses and releases, so neither depends on the layout. Text comes from xkbcommon, so Shift,
// AltGr and the layout give what the person at the keyboard expects.
//
// One owner, one thread.
class EvdevKeyTranslator {
 public:
  // What one key event means to the lock.
  struct Translation {
    using Edit = LockScreenKey::Edit;

    InputEvent event;
    // The characters typed (UTF-8), on a press or an auto-repeat; empty for keys that type none
    // and while Ctrl, Alt or Super is held.
    std::string text;
    Edit edit = Edit::none;

    // What it types into the unlock panel; none for a key that types nothing.
    bool typesIntoPanel() const {
      return event.kind == InputEvent::Kind::keyDown && (edit != Edit::none || !text.empty());
    }
    LockScreenKey panelKey() const { return LockScreenKey{.text = text, .edit = edit}; }
  };

  // The layout given by its names (rules, model, layout, variant, options; an empty name takes
  // the environment's XKB_DEFAULT_* or the system's default). None, with `error` set, when
  // xkbcommon cannot compile it.
  static std::unique_ptr<EvdevKeyTranslator> forNames(const std::string& layout,
                                                      const std::string& variant,
                                                      const std::string& options,
                                                      std::string& error);
  // The session's keymap: the X server's own (its layout, variant and active group) where an
  // X display is reachable, otherwise the layout the environment or the system names.
  static std::unique_ptr<EvdevKeyTranslator> forSession(std::string& error);
  // Without a keymap: the hotkey and the modifiers as ever (they need none), no text.
  static std::unique_ptr<EvdevKeyTranslator> withoutKeymap();

  ~EvdevKeyTranslator();
  EvdevKeyTranslator(const EvdevKeyTranslator&) = delete;
  EvdevKeyTranslator& operator=(const EvdevKeyTranslator&) = delete;

  // `value` as evdev sends it: 0 release, 1 press, 2 auto-repeat.
  Translation translate(unsigned short code, int value);
  // Forgets the keys held: a new grab starts from no key down.
  void reset();

  struct Keymap;

 private:
  explicit EvdevKeyTranslator(std::unique_ptr<Keymap> keymap);

  std::unique_ptr<Keymap> keymap_;
  std::set<unsigned short> heldModifiers_;
};

}  // namespace orvessa

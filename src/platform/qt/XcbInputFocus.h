#pragma once

#include <cstdint>
#include <optional>

namespace orvessa {

// The X keyboard focus as it was before the lock, given back after it. Without this, the focus
// stays where the last lock window left it when that window goes: with two X screens, on the
// second screen's root, where a key typed on the first screen reaches no program at all.
// Main thread, on Qt's own connection, so the focus is set after Qt's requests that hid the lock
// windows.
class XcbInputFocus {
 public:
  // Notes the focus now; nothing where Qt does not run on X11.
  void remember();
  // Gives the focus back to the window noted (the pointer's root when that window is gone or no
  // longer viewable), once; nothing when none was noted.
  void giveBack();

 private:
  struct Noted {
    std::uint32_t window = 0;
    std::uint8_t revertTo = 0;
  };
  std::optional<Noted> noted_;
};

}  // namespace orvessa

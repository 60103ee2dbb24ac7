#pragma once

#include <optional>
#include <string>

namespace orvessa {

// The keys the X server acts on by itself, whoever holds the grab: Ctrl+Alt+F1…F12 switch to a
// virtual terminal, Ctrl+Alt+Backspace ends the server when the "terminate" option is set, and
// Ctrl+Alt with the keypad's / * - + break grabs or change video modes. While the lock holds,
// the keymap's options are changed (the "terminate" ones dropped, "srvrkeys:none" added) with
// setxkbmap, and afterwards put back as they were found. Main thread; setxkbmap is started with
// an argument list and waited for.
class XkbServerKeys {
 public:
  static constexpr const char* noServerKeysOption = "srvrkeys:none";

  // None when the keys are off (also when the options had them off already); otherwise why
  // they could not be turned off, and nothing was changed.
  std::optional<std::string> disable();

  // Puts the options back as `disable` found them; none when that worked or there was nothing
  // to put back, otherwise why not.
  std::optional<std::string> restore();

 private:
  // The options as found, while `disable` has changed them.
  std::optional<std::string> foundOptions_;
};

}  // namespace orvessa

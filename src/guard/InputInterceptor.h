#pragma once

#include <functional>
#include <string>

#include "guard/EventDisposition.h"
#include "guard/InputEvent.h"

namespace orvessa {

// Blocks the local keyboard and pointer while the kiosk lock is in force, letting modifier
// changes through and reporting one key combination, the emergency-unlock hotkey (⌘⇧U on a
// Mac, Super+Shift+U on Linux). The lock controller drives it on the main thread.
//
// Contract every implementation keeps:
// - `install()` answers true when the interception is in place, also when it already was
//   (then nothing new is created); false when the platform refuses it (no permission, no
//   grab, no X11 session), and then nothing is installed. It reports nothing else itself.
// - `uninstall()` removes it; without an installed interception it does nothing. An
//   `install()` after it creates a fresh one.
// - While installed every event goes by `dispositionFor`. The hotkey's report reaches
//   `onEmergencyUnlockRequested` on the main queue asynchronously, after the event handler has
//   returned (the controller removes this very interception in answer), once per key-down,
//   auto-repeat included.
// - When the system disables an installed interception, it is switched back on at the notice,
//   without leaving the installed state.
class InputInterceptor {
 public:
  // How the hotkey is written in texts on this platform.
  static constexpr const char* hotkeyLabel = "Super+Shift+U";

  virtual ~InputInterceptor() = default;

  // Set by the lock controller.
  std::function<void()> onEmergencyUnlockRequested;

  virtual bool install() = 0;
  virtual void uninstall() = 0;
  virtual bool isActive() const = 0;

  // Why the last `install()` answered false, in the words the log, the alert and the teacher's
  // reply use ("guard not installed", "keyboard grab refused: another program holds it"); empty
  // where the platform gives no reason.
  virtual std::string installFailureReason() const { return {}; }
  // True on a desktop where no program may take keyboard and pointer (Wayland: only the input
  // guard can, below the compositor). There a failed install does not refuse the lock: its
  // windows cover the screens and the lock says, everywhere it is reported, that input is free.
  virtual bool coversScreensWithoutBlocking() const { return false; }
  // After an `install()` that answered true: empty when input is blocked as fully as this
  // desktop allows; otherwise why the blocking is the weaker kind, in the reply's words ("input
  // blocked by the X server only (guard not installed)"). The lock stands and says so.
  virtual std::string blockingShortfall() const { return {}; }
  // True while the interception itself passes the keys typed on to the lock screen's unlock
  // panel (the input guard's keys, forwarded to the session's lock windows). Then it stays
  // installed through the unlock window: the password is typed while input is still blocked, so
  // opening the panel frees no key for another program, the desktop's shortcuts or the console.
  virtual bool typesIntoUnlockPanel() const { return false; }

  // The fate of one event while installed: keys and pointer are swallowed, modifier changes and
  // anything unlisted pass, and a key-down of U with ⌘ (Super) and Shift held, whatever other
  // modifiers, is the hotkey. Dragging with an "other" button is not blocked.
  static EventDisposition dispositionFor(const InputEvent& event);
};

}  // namespace orvessa

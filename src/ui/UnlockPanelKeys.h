#pragma once

#include <QPointer>
#include <vector>

#include "guard/LockScreenKey.h"
#include "ui/KioskLockView.h"

namespace orvessa {

// Where the keys the input guard holds are typed: the unlock panel of one lock window, the one
// the person sees the keyboard's focus on (its window is the active one), else the first whose
// panel is open. One panel only, so the password is submitted once however many screens there
// are. The lock windows come and go with the screens: a window's view is added when made and
// forgotten when Qt deletes it. Main thread.
class UnlockPanelKeys {
 public:
  void add(KioskLockView* view);
  // Typed into the chosen panel; nothing when no panel is open.
  void type(const LockScreenKey& key);
  KioskLockView* target();

 private:
  std::vector<QPointer<KioskLockView>> views_;
};

}  // namespace orvessa

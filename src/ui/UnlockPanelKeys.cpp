/*
 * Sends held keys to one unlock panel, chosen from the lock views registered with add; views Qt
 * has deleted are pruned on each add and skipped when choosing.
 */
#include "ui/UnlockPanelKeys.h"

#include <algorithm>

namespace orvessa {

void UnlockPanelKeys::add(KioskLockView* view) {
  std::erase_if(views_, [](const QPointer<KioskLockView>& each) { return each.isNull(); });
  views_.emplace_back(view);
}

KioskLockView* UnlockPanelKeys::target() {
  KioskLockView* first = nullptr;
  for (const auto& view : views_) {
    if (view.isNull() || !view->isVisible() || !view->isPanelOpen()) continue;
    // The active window wins at once; otherwise the earliest added open panel does.
    if (view->isActiveWindow()) return view;
    if (first == nullptr) first = view;
  }
  return first;
}

void UnlockPanelKeys::type(const LockScreenKey& key) {
  if (KioskLockView* view = target()) view->type(key);
}

}  // namespace orvessa

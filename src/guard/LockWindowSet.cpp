/*
 * Keeps one lock window per screen, plus the window-system observers of a lock. show rebuilds the
 * windows from the current screen list, hide and raise act on the windows held, and watch
 * registers handlers that window-system notices post onto the main queue instead of running in
 * place.
 */
#include "guard/LockWindowSet.h"

namespace orvessa {

LockWindowSet::LockWindowSet(WindowSystem& windowSystem, std::shared_ptr<SerialQueue> mainQueue)
    : windowSystem_(windowSystem), mainQueue_(std::move(mainQueue)) {}

LockWindowSet::~LockWindowSet() { stopWatching(); }

void LockWindowSet::show() {
  // Screens are listed before the old windows go, so the new set matches the screens present at
  // this call.
  const auto screens = windowSystem_.screens();
  hide();
  if (screens.empty()) return;
  for (const Screen& screen : screens) {
    auto window = windowSystem_.createLockWindow(screen);
    // A screen the window system makes no window for is skipped, so count() can be lower than the
    // number of screens.
    if (!window) continue;
    window->makeKeyAndOrderFront();
    window->orderFrontRegardless();
    windows_.push_back(std::move(window));
  }
  windowSystem_.bringApplicationForward();
  // The window of the last screen ends up holding the focus.
  for (auto& window : windows_) {
    window->makeKey();
    window->orderFrontRegardless();
  }
}

void LockWindowSet::hide() {
  for (auto& window : windows_) window->orderOut();
  windows_.clear();
}

void LockWindowSet::raise() {
  for (auto& window : windows_) window->orderFrontRegardless();
}

void LockWindowSet::watch(Handlers handlers) {
  // Old observers are removed first, so a second call replaces the handlers instead of doubling
  // them.
  stopWatching();
  auto queue = mainQueue_;
  // The window system calls from inside its own event handling; the owner's work (which may
  // rebuild these very windows) runs after that has returned.
  auto later = [queue](std::function<void()> handler) -> std::function<void()> {
    // An empty handler becomes a no-op, so a notice never calls an empty function.
    if (!handler) return [] {};
    return [queue, handler = std::move(handler)] { queue->post(handler); };
  };
  observers_.push_back(windowSystem_.addObserver(WindowEvent::screenParametersChanged,
                                                 later(std::move(handlers.screensChanged))));
  observers_.push_back(windowSystem_.addObserver(WindowEvent::applicationResignedActive,
                                                 later(std::move(handlers.resignedActive))));
  observers_.push_back(windowSystem_.addObserver(WindowEvent::windowsRestacked,
                                                 later(std::move(handlers.restacked))));
}

void LockWindowSet::stopWatching() {
  for (const auto token : observers_) windowSystem_.removeObserver(token);
  observers_.clear();
}

}  // namespace orvessa

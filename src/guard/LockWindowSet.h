#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "guard/LockWindow.h"
#include "guard/WindowSystem.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

// The lock windows of one lock: one per screen, built, raised and removed together, and the
// window-system notices a lock in force listens to. Whoever owns the lock (the kiosk controller
// in one process, the agent's lock screens) decides when; this type only knows how. Main queue.
class LockWindowSet {
 public:
  // What the owner does on each notice; each runs later on the main queue, never inside the
  // window system's own handler, and must hold its owner weakly.
  struct Handlers {
    std::function<void()> screensChanged;
    std::function<void()> resignedActive;
    std::function<void()> restacked;
  };

  LockWindowSet(WindowSystem& windowSystem, std::shared_ptr<SerialQueue> mainQueue);
  ~LockWindowSet();
  LockWindowSet(const LockWindowSet&) = delete;
  LockWindowSet& operator=(const LockWindowSet&) = delete;

  // Removes the windows there are and puts one on every screen present now, each shown and
  // raised; the window of the last screen ends up holding the focus. No screens: none.
  void show();
  // Every window out and gone.
  void hide();
  // Every window to the front, even while another program is the active one.
  void raise();
  bool empty() const { return windows_.empty(); }
  std::size_t count() const { return windows_.size(); }

  // Starts listening (once; a second call replaces the handlers) until `stopWatching`.
  void watch(Handlers handlers);
  void stopWatching();

 private:
  WindowSystem& windowSystem_;
  std::shared_ptr<SerialQueue> mainQueue_;
  std::vector<std::unique_ptr<LockWindow>> windows_;
  std::vector<WindowSystem::ObserverToken> observers_;
};

}  // namespace orvessa

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "guard/AlertPresenter.h"
#include "guard/LockWindow.h"
#include "guard/PresentationOptions.h"
#include "guard/Screen.h"
#include "guard/WindowEvent.h"

namespace orvessa {

// What the kiosk lock needs of the desktop. The Qt implementation draws it; the headless one
// records it, so the lock's state machine runs the same with or without a display. Main thread.
class WindowSystem {
 public:
  using ObserverToken = std::uint64_t;

  // Why a lock in force may cover no screen here: a few words for the teacher's reply and the
  // text the log shows in parentheses.
  struct NoScreenReason {
    std::string words = "no display";
    std::string text = "無顯示器";
  };

  virtual ~WindowSystem() = default;

  virtual void setPresentationOptions(PresentationOptions options) = 0;
  // Makes this application the active one, so its lock windows hold the focus.
  virtual void bringApplicationForward() = 0;
  // In the system's order.
  virtual std::vector<Screen> screens() const = 0;
  // A new, not yet shown lock window over `screen`'s frame, whose content is the lock screen.
  virtual std::unique_ptr<LockWindow> createLockWindow(const Screen& screen) = 0;

  // `handler` runs on the main thread each time `event` happens, until the token is removed.
  virtual ObserverToken addObserver(WindowEvent event, std::function<void()> handler) = 0;
  virtual void removeObserver(ObserverToken token) = 0;

  virtual NoScreenReason noScreenReason() const { return {}; }

  virtual AlertPresenter& alerts() = 0;
  // Opens the system settings where the permission to grab keyboard and pointer is granted.
  virtual void openAccessibilitySettings() = 0;
};

}  // namespace orvessa

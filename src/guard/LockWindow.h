#pragma once

namespace orvessa {

// A black, borderless window that covers one whole screen above every other window (the
// screen-saver level), on every workspace, accepts focus although it has no frame, and hosts
// the lock screen. The window system creates it; the lock controller orders it. Main thread.
class LockWindow {
 public:
  virtual ~LockWindow() = default;

  // Shown, focused and raised.
  virtual void makeKeyAndOrderFront() = 0;
  // Takes the keyboard focus.
  virtual void makeKey() = 0;
  // Raised to the front even while the application is not the active one.
  virtual void orderFrontRegardless() = 0;
  // Removed from the screen.
  virtual void orderOut() = 0;
};

}  // namespace orvessa

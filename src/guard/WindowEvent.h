#pragma once

namespace orvessa {

// Window-system notifications the kiosk lock listens to while it is in force.
enum class WindowEvent {
  // Screens were added, removed or changed their frames.
  screenParametersChanged,
  // Another application became the active one.
  applicationResignedActive,
  // Another program's window was shown or moved in the stacking order, so it may now cover a lock
  // window. Only where the window system tells (X11); elsewhere the lock's one-second raise is
  // all there is.
  windowsRestacked,
};

}  // namespace orvessa

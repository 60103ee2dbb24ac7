#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "guard/LockWindow.h"

class QScreen;

namespace orvessa {

// A lock window: frameless, covering its screen, with the lock screen as its content. On X11 it
// stands above every other window, outside the window manager's reach (no decoration, no taskbar
// entry, not movable), over the X screen's whole area; on Wayland it is the compositor's full-
// screen window of its output. Main thread.
class QtLockWindow final : public LockWindow {
 public:
  // `content` fills the window and belongs to it.
  QtLockWindow(QScreen& screen, QWidget* content, bool bypassWindowManager);
  ~QtLockWindow() override;

  void makeKeyAndOrderFront() override;
  void makeKey() override;
  void orderFrontRegardless() override;
  void orderOut() override;

  QWidget* widget() const { return window_; }

 private:
  void coverScreen();
  void showOnItsScreen();

  QPointer<QScreen> screen_;
  // Owned; deleted later, since the lock may end inside one of the window's own handlers.
  QPointer<QWidget> window_;
};

}  // namespace orvessa

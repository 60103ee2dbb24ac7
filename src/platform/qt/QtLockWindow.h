#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "guard/LockWindow.h"

class QScreen;

namespace orvessa {

// A lock window on X11 (or any Qt platform): frameless, above every other window, outside the
// window manager's reach (no decoration, no taskbar entry, not movable), covering its screen,
// with the lock screen as its content. Main thread.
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

  QPointer<QScreen> screen_;
  // Owned; deleted later, since the lock may end inside one of the window's own handlers.
  QPointer<QWidget> window_;
};

}  // namespace orvessa

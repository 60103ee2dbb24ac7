#include "platform/qt/QtLockWindow.h"

#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

namespace orvessa {

QtLockWindow::QtLockWindow(QScreen& screen, QWidget* content, bool bypassWindowManager)
    : screen_(&screen), window_(new QWidget) {
  Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
  // Outside the window manager: it can neither move, minimise nor close the window, and no
  // panel lists it.
  if (bypassWindowManager) flags |= Qt::X11BypassWindowManagerHint;
  window_->setWindowFlags(flags);
  window_->setObjectName("lockWindow");
  window_->setWindowTitle("Orvessa 鎖定");
  window_->setAttribute(Qt::WA_DeleteOnClose, false);
  window_->setStyleSheet("QWidget#lockWindow { background: black; }");
  auto* layout = new QVBoxLayout(window_);
  layout->setContentsMargins(0, 0, 0, 0);
  if (content) layout->addWidget(content);
  coverScreen();
}

QtLockWindow::~QtLockWindow() {
  if (!window_) return;
  window_->hide();
  window_->deleteLater();
}

void QtLockWindow::coverScreen() {
  if (!window_ || !screen_) return;
  window_->setScreen(screen_);
  window_->setGeometry(screen_->geometry());
}

void QtLockWindow::makeKeyAndOrderFront() {
  if (!window_) return;
  coverScreen();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void QtLockWindow::makeKey() {
  if (window_) window_->activateWindow();
}

void QtLockWindow::orderFrontRegardless() {
  if (window_) window_->raise();
}

void QtLockWindow::orderOut() {
  if (window_) window_->hide();
}

}  // namespace orvessa

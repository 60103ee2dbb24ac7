#include "platform/qt/QtLockWindow.h"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <cstdlib>
#include <memory>
#include <optional>

namespace orvessa {
namespace {

bool onX11() { return QGuiApplication::platformName() == QStringLiteral("xcb"); }
bool onWayland() { return QGuiApplication::platformName().startsWith(QStringLiteral("wayland")); }

// The whole area of the X screen `window` is on: its root window's size. Monitors may cover less
// of it (a screen made larger than its one monitor's mode), and what they leave is still shown.
std::optional<QRect> rootAreaOf(QWidget& window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr) return std::nullopt;
  xcb_connection_t* connection = x11->connection();
  const auto id = static_cast<xcb_window_t>(window.winId());
  using Geometry = std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)>;
  Geometry own(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, id), nullptr),
               &std::free);
  if (!own) return std::nullopt;
  Geometry root(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, own->root), nullptr),
                &std::free);
  if (!root) return std::nullopt;
  return QRect(0, 0, root->width, root->height);
}

}  // namespace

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
  QRect area = screen_->geometry();
  // The only monitor of its X screen: the window covers the screen's real area, which the
  // monitor list may not (it is read again at every rebuild, and a change of it causes one).
  if (onX11() && screen_->virtualSiblings().size() <= 1) {
    if (const auto root = rootAreaOf(*window_)) area = *root;
  }
  window_->setGeometry(area);
}

void QtLockWindow::makeKeyAndOrderFront() {
  if (!window_) return;
  coverScreen();
  showOnItsScreen();
  window_->raise();
  window_->activateWindow();
}

void QtLockWindow::showOnItsScreen() {
  // A Wayland client cannot place its windows or keep them above others: the lock window asks the
  // compositor to show it full screen on its output, which covers the output's panels and every
  // other window there.
  if (onWayland()) {
    window_->showFullScreen();
  } else {
    window_->show();
  }
}

void QtLockWindow::makeKey() {
  if (window_) window_->activateWindow();
}

void QtLockWindow::orderFrontRegardless() {
  if (!window_) return;
  if (onWayland()) {
    // Minimised, or taken out of full screen, by the compositor or the person at it: shown again.
    if (!window_->isVisible() || !window_->isFullScreen()) showOnItsScreen();
    // Drawn again, too. A compositor applies its full-screen configuration of a window only with
    // the window's next frame, and Qt draws none when the size stays the same: sway left a lock
    // window it had moved to another output undrawn (the output bare) until something else drew.
    window_->update();
  }
  window_->raise();
}

void QtLockWindow::orderOut() {
  if (window_) window_->hide();
}

}  // namespace orvessa

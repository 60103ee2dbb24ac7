#pragma once

#include <QIcon>
#include <functional>
#include <memory>
#include <string>

class QMenu;
class QSystemTrayIcon;

namespace orvessa {

// The application's tray icon and its menu. The menu is filled afresh by the builder each time
// it is about to open, so it shows the state of that moment. Where the desktop has no tray, the
// same menu hangs in the main window's menu bar (`attachToWindowMenu`). Main thread.
class MenuBarManager {
 public:
  using MenuBuilder = std::function<void(QMenu& menu)>;

  MenuBarManager();
  ~MenuBarManager();
  MenuBarManager(const MenuBarManager&) = delete;
  MenuBarManager& operator=(const MenuBarManager&) = delete;

  // The first call makes the tray icon (when the desktop has a tray) with the themed icon
  // `icon`; every call replaces the builder, keeping the icon.
  void install(const std::string& icon, MenuBuilder menuBuilder);
  void setIcon(const std::string& icon);
  // Fills `menu` from the builder, as the tray menu just before it opens; empty without one.
  void menuNeedsUpdate(QMenu& menu) const;
  // Makes `menu` (the window's own) fill itself the same way when it opens.
  void attachToWindowMenu(QMenu& menu);

  bool hasStatusItem() const { return statusItem_ != nullptr; }
  QMenu* statusMenu() const { return statusMenu_.get(); }
  // The tray icon's picture; null before `install`.
  QIcon statusIcon() const;

 private:
  std::unique_ptr<QMenu> statusMenu_;
  std::unique_ptr<QSystemTrayIcon> statusItem_;
  MenuBuilder menuBuilder_;
};

}  // namespace orvessa

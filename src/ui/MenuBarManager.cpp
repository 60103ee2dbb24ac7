#include "ui/MenuBarManager.h"

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "ui/StudioTheme.h"

namespace orvessa {
namespace {

QIcon themedIcon(const std::string& name) {
  // The program's own icon, built in, where the theme lacks the name (a bare window manager, or
  // a theme whose icon is an SVG and Qt has no SVG plugin).
  return QIcon::fromTheme(QString::fromStdString(name), StudioTheme::applicationIcon());
}

}  // namespace

MenuBarManager::MenuBarManager() = default;

MenuBarManager::~MenuBarManager() = default;

void MenuBarManager::install(const std::string& icon, MenuBuilder menuBuilder) {
  if (!statusMenu_) {
    statusMenu_ = std::make_unique<QMenu>();
    QObject::connect(statusMenu_.get(), &QMenu::aboutToShow, statusMenu_.get(),
                     [this] { menuNeedsUpdate(*statusMenu_); });
    statusItem_ = std::make_unique<QSystemTrayIcon>();
    statusItem_->setIcon(themedIcon(icon));
    statusItem_->setToolTip("Orvessa");
    statusItem_->setContextMenu(statusMenu_.get());
    if (QSystemTrayIcon::isSystemTrayAvailable()) statusItem_->show();
  }
  menuBuilder_ = std::move(menuBuilder);
}

void MenuBarManager::setIcon(const std::string& icon) {
  if (statusItem_) statusItem_->setIcon(themedIcon(icon));
}

QIcon MenuBarManager::statusIcon() const { return statusItem_ ? statusItem_->icon() : QIcon(); }

void MenuBarManager::menuNeedsUpdate(QMenu& menu) const {
  menu.clear();
  if (menuBuilder_) menuBuilder_(menu);
}

void MenuBarManager::attachToWindowMenu(QMenu& menu) {
  QObject::connect(&menu, &QMenu::aboutToShow, &menu, [this, &menu] { menuNeedsUpdate(menu); });
}

}  // namespace orvessa

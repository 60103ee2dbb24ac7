#include "ui/StudentAppDelegate.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <string>

#include "guard/KioskConfig.h"
#include "guard/ProtectedSettingGate.h"
#include "guard/QuitGuard.h"
#include "node/CommandListener.h"
#include "ui/MenuBarManager.h"
#include "ui/OrvessaAppState.h"

namespace orvessa {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

std::string connectionTitle(const CommandListener& listener) {
  if (listener.isRelayMode()) {
    return std::string("● 中繼模式：上行 ") +
           (listener.relayStatus().hasUpstreamConnection ? "已連線" : "待命") + " · 下游 " +
           std::to_string(listener.relayStatus().downstreamCount) + " 台";
  }
  if (listener.connectionCount() < 1) return "○ 等待教師連線…";
  return "● " + std::to_string(listener.connectionCount()) + " 位教師已連線";
}

QAction* addInformation(QMenu& menu, const std::string& title) {
  QAction* action = menu.addAction(text(title));
  action->setEnabled(false);
  return action;
}

}  // namespace

StudentAppDelegate::StudentAppDelegate(Services services) : services_(std::move(services)) {}

void StudentAppDelegate::attach(std::shared_ptr<CommandListener> listener,
                                OrvessaAppState& appState) {
  listener_ = listener;
  appState_ = &appState;
  services_.menuBar.install(statusIcon, [this](QMenu& menu) { buildStatusMenu(menu); });
  installPowerOffObserver();
}

void StudentAppDelegate::applicationDidFinishLaunching() { installPowerOffObserver(); }

void StudentAppDelegate::installPowerOffObserver() {
  if (didInstallPowerOffObserver_) return;
  didInstallPowerOffObserver_ = true;
  if (!services_.watchPowerOff) return;
  services_.watchPowerOff([this](bool starting) {
    // The quit request that follows a power-off, reboot or log-out passes without a password.
    if (starting) {
      services_.quitGuard.systemIsShuttingDown(QuitOrigin::systemShutdown);
    } else {
      services_.quitGuard.systemShutdownCancelled();
    }
  });
}

bool StudentAppDelegate::askQuitGuard() {
  KioskConfig& config = services_.kioskConfig;
  return services_.quitGuard.shouldAllowQuit(
      QuitGuard::appName, config.hasAdminPassword(),
      [&config](std::string_view password) { return config.verify(password); },
      QuitGuard::notConfiguredHint);
}

bool StudentAppDelegate::applicationShouldTerminate() {
  if (services_.quitGuard.isAuthorizedToQuit()) return true;
  return askQuitGuard();
}

bool StudentAppDelegate::requestTermination() {
  if (!applicationShouldTerminate()) return false;
  services_.terminate();
  return true;
}

void StudentAppDelegate::buildStatusMenu(QMenu& menu) {
  auto listener = listener_.lock();
  if (!listener) return;
  addInformation(menu, connectionTitle(*listener));
  addInformation(menu, listener->isLocked() ? "屏幕已鎖定" : "屏幕未鎖定");
  QAction* relay = menu.addAction(listener->isRelayMode() ? "關閉中繼節點模式" : "啟用中繼節點模式");
  QObject::connect(relay, &QAction::triggered, &menu, [this] { mbToggleRelayMode(); });
  menu.addSeparator();
  QAction* show = menu.addAction("開啟主視窗");
  show->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
  QObject::connect(show, &QAction::triggered, &menu, [this] { mbShowMainWindow(); });
  QAction* advanced = menu.addAction("進階設定");
  advanced->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
  QObject::connect(advanced, &QAction::triggered, &menu, [this] { mbOpenAdvanced(); });
  menu.addSeparator();
  QAction* quit = menu.addAction("退出 Orvessa");
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  QObject::connect(quit, &QAction::triggered, &menu, [this] { mbQuit(); });
}

void StudentAppDelegate::mbShowMainWindow() {
  if (services_.showMainWindow) services_.showMainWindow();
}

void StudentAppDelegate::mbOpenAdvanced() {
  if (appState_) appState_->setTab(OrvessaTab::advanced);
  mbShowMainWindow();
}

void StudentAppDelegate::mbToggleRelayMode() {
  auto listener = listener_.lock();
  if (!listener) return;
  const SettingChangeVerdict verdict = services_.settingsGate.authorize(ProtectedSetting::relayMode);
  if (!verdict.allowed()) {
    services_.settingsGate.showRefusal(verdict);
    return;
  }
  listener->setRelayMode(!listener->isRelayMode(), std::nullopt);
}

void StudentAppDelegate::mbQuit() {
  if (!askQuitGuard()) return;
  services_.quitGuard.authorizeQuit();
  requestTermination();
}

}  // namespace orvessa

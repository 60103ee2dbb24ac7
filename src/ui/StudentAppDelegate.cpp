/*
 * Runs the windowed program's tray menu and decides its quit requests. attach keeps a weak handle
 * on the node and installs a menu builder that reads a fresh NodeState each time the menu opens
 * and points its actions at the mb methods. requestTermination lets a quit through at once when
 * the quit guard has authorised it or the system is powering off; otherwise it waits on the quit
 * approval, whose callback authorises the guard and terminates. The power-off observer, installed
 * once, tells the guard when the system starts or calls off a shutdown.
 */
#include "ui/StudentAppDelegate.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <string>

#include "guard/ProtectedSettingGate.h"
#include "guard/QuitApproval.h"
#include "guard/QuitGuard.h"
#include "node/NodeView.h"
#include "ui/MenuBarManager.h"
#include "ui/OrvessaAppState.h"

namespace orvessa {
namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// Relay mode is checked first, so a relay shows its upstream and downstream even with teachers
// connected: with 3 downstream nodes the line ends "下游 3 台". Otherwise a count below 1 reads as
// waiting, and 2 gives "● 2 位教師已連線".
std::string connectionTitle(const NodeState& node) {
  if (node.isRelayMode) {
    return std::string("● 中繼模式：上行 ") + (node.relay.hasUpstreamConnection ? "已連線" : "待命") +
           " · 下游 " + std::to_string(node.relay.downstreamCount) + " 台";
  }
  if (node.connectionCount < 1) return "○ 等待教師連線…";
  return "● " + std::to_string(node.connectionCount) + " 位教師已連線";
}

// Disabled, so the line reads as status and cannot be triggered.
QAction* addInformation(QMenu& menu, const std::string& title) {
  QAction* action = menu.addAction(text(title));
  action->setEnabled(false);
  return action;
}

}  // namespace

StudentAppDelegate::StudentAppDelegate(Services services) : services_(std::move(services)) {}

void StudentAppDelegate::attach(std::shared_ptr<NodeView> node, OrvessaAppState& appState) {
  // Held weakly so the menu never keeps the node alive; buildStatusMenu and mbToggleRelayMode lock
  // it and stop when it is gone.
  node_ = node;
  appState_ = &appState;
  services_.menuBar.install(statusIcon, [this](QMenu& menu) { buildStatusMenu(menu); });
  installPowerOffObserver();
}

void StudentAppDelegate::applicationDidFinishLaunching() { installPowerOffObserver(); }

void StudentAppDelegate::installPowerOffObserver() {
  // The flag is set before the watcher is checked, so attach and applicationDidFinishLaunching
  // together install at most one observer, and a missing watcher is not tried again.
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

bool StudentAppDelegate::applicationShouldTerminate() {
  const QuitGuard& guard = services_.quitGuard;
  return guard.isAuthorizedToQuit() || guard.isSystemPowerOffRequest();
}

bool StudentAppDelegate::requestTermination() {
  if (applicationShouldTerminate()) {
    services_.terminate();
    return true;
  }
  // Shared with the callback so it outlives this call; it is true on return only when the approval
  // answered before requestQuit returned, otherwise termination comes later from the callback.
  auto ended = std::make_shared<bool>(false);
  services_.quitApproval.requestQuit([this, ended] {
    services_.quitGuard.authorizeQuit();
    *ended = true;
    services_.terminate();
  });
  return *ended;
}

void StudentAppDelegate::buildStatusMenu(QMenu& menu) {
  auto node = node_.lock();
  if (!node) return;
  const NodeState state = node->state();
  addInformation(menu, connectionTitle(state));
  addInformation(menu, state.isLocked ? "屏幕已鎖定" : "屏幕未鎖定");
  QAction* relay = menu.addAction(state.isRelayMode ? "關閉中繼節點模式" : "啟用中繼節點模式");
  // The menu is the connection's context, so the connection is dropped when that menu object is
  // destroyed.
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
  // The tab is set before the window is raised, so the window sees the request when it is shown.
  if (appState_) appState_->setTab(OrvessaTab::advanced);
  mbShowMainWindow();
}

void StudentAppDelegate::mbToggleRelayMode() {
  auto node = node_.lock();
  if (!node) return;
  ProtectedSettingGate& gate = services_.settingsGate;
  const NodeState state = node->state();
  ProtectedSettingGate::Pass pass = gate.collect(ProtectedSetting::relayMode, state.hasAdminPassword,
                                                 state.adminPasswordRecordLost);
  // On a refusal from the gate nothing reaches the node; otherwise the value sent is the opposite
  // of this snapshot's relay mode, as "true" or "false".
  if (!pass.verdict.allowed()) {
    gate.showRefusal(pass.verdict);
    return;
  }
  // The tray has no result line: an alert says why the node refused.
  node->changeSetting(SettingChange{.setting = NodeSetting::relayMode,
                                    .value = state.isRelayMode ? "false" : "true",
                                    .adminPassword = std::move(pass.adminPassword)},
                      [&gate](const SettingChangeAnswer& answer) {
                        if (!answer.accepted) gate.showRefusal(answer.text);
                      });
}

void StudentAppDelegate::mbQuit() { requestTermination(); }

}  // namespace orvessa

#include "platform/qt/QtWindowSystem.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <map>

#include "control/DiagLog.h"
#include "platform/qt/QtLockWindow.h"
#include "platform/qt/XcbInputFocus.h"
#include "platform/qt/XcbRootWatch.h"

namespace orvessa {

// The Qt connections of each observer, so removing it disconnects them all.
struct QtWindowSystem::Connections {
  std::map<ObserverToken, std::vector<QMetaObject::Connection>> byToken;
  // What Qt does not report on X11: a root window resized under unchanged monitors, and other
  // programs' windows raised. Opened with the first observer that needs it.
  std::unique_ptr<XcbRootWatch> rootWatch;
  bool rootWatchTried = false;
  std::map<ObserverToken, std::function<void()>> onRootResized;
  std::map<ObserverToken, std::function<void()>> onRestacked;
  XcbInputFocus focusBeforeLock;

  static void callEach(const std::map<ObserverToken, std::function<void()>>& handlers) {
    // A copy: a handler may remove an observer.
    const auto copy = handlers;
    for (const auto& [token, handler] : copy) handler();
  }

  void openRootWatch() {
    if (rootWatchTried) return;
    rootWatchTried = true;
    rootWatch = XcbRootWatch::open();
    if (!rootWatch) return;
    rootWatch->onRootResized = [this] { callEach(onRootResized); };
    rootWatch->onOtherWindowRestacked = [this] { callEach(onRestacked); };
  }

  void watchScreen(QScreen* screen, ObserverToken token, const std::function<void()>& handler) {
    byToken[token].push_back(QObject::connect(screen, &QScreen::geometryChanged,
                                              [handler](const QRect&) { handler(); }));
  }
};

namespace {

std::uintptr_t identityOf(const QScreen* screen) { return reinterpret_cast<std::uintptr_t>(screen); }

}  // namespace

QtWindowSystem::QtWindowSystem(AlertPresenter& alerts, LockContentFactory lockContent)
    : alerts_(alerts),
      lockContent_(std::move(lockContent)),
      connections_(std::make_unique<Connections>()) {}

QtWindowSystem::~QtWindowSystem() {
  for (auto& [token, connections] : connections_->byToken) {
    for (auto& connection : connections) QObject::disconnect(connection);
  }
}

void QtWindowSystem::setPresentationOptions(PresentationOptions options) {
  // X11 has no switch to hide other programs' panels or to forbid switching: lock windows made
  // under the kiosk options cover every screen outside the window manager instead, and the
  // input grab keeps keys from reaching anything else.
  // The focus before the lock is given back after it: the lock windows, the last of them holding
  // the focus, would otherwise leave it where none of the student's programs can have it.
  if (options == PresentationOptions::kiosk() && options_ != options) {
    connections_->focusBeforeLock.remember();
  } else if (options == PresentationOptions::none() && options_ != options) {
    connections_->focusBeforeLock.giveBack();
  }
  options_ = options;
}

void QtWindowSystem::bringApplicationForward() {
  QWidget* active = QApplication::activeWindow();
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == "lockWindow" && widget->isVisible()) active = widget;
  }
  if (!active) return;
  active->raise();
  active->activateWindow();
}

std::vector<Screen> QtWindowSystem::screens() const {
  std::vector<Screen> listed;
  for (const QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->geometry();
    listed.push_back(Screen{screen->name().toStdString(),
                            {static_cast<double>(area.x()), static_cast<double>(area.y()),
                             static_cast<double>(area.width()), static_cast<double>(area.height())},
                            identityOf(screen)});
  }
  return listed;
}

std::unique_ptr<LockWindow> QtWindowSystem::createLockWindow(const Screen& screen) {
  const auto screens = QGuiApplication::screens();
  const auto found = std::find_if(screens.begin(), screens.end(), [&](const QScreen* candidate) {
    return identityOf(candidate) == screen.identity;
  });
  // A screen that went away since it was listed gets no window; its removal notice follows.
  if (found == screens.end()) return nullptr;
  const bool kiosk = options_ == PresentationOptions::kiosk();
  return std::make_unique<QtLockWindow>(**found, lockContent_ ? lockContent_() : nullptr, kiosk);
}

WindowSystem::ObserverToken QtWindowSystem::addObserver(WindowEvent event,
                                                        std::function<void()> handler) {
  const ObserverToken token = nextToken_++;
  auto& connections = connections_->byToken[token];
  auto* application = qGuiApp;
  switch (event) {
    case WindowEvent::screenParametersChanged:
      connections.push_back(QObject::connect(application, &QGuiApplication::screenAdded,
                                             [this, token, handler](QScreen* added) {
                                               connections_->watchScreen(added, token, handler);
                                               handler();
                                             }));
      connections.push_back(QObject::connect(application, &QGuiApplication::screenRemoved,
                                             [handler](QScreen*) { handler(); }));
      for (QScreen* screen : QGuiApplication::screens()) {
        connections_->watchScreen(screen, token, handler);
      }
      // An X screen's area can change while its monitors do not, and Qt then says nothing.
      connections_->openRootWatch();
      connections_->onRootResized[token] = handler;
      break;
    case WindowEvent::applicationResignedActive:
      connections.push_back(QObject::connect(
          application, &QGuiApplication::applicationStateChanged,
          [handler](Qt::ApplicationState state) {
            if (state != Qt::ApplicationActive) handler();
          }));
      break;
    case WindowEvent::windowsRestacked:
      connections_->openRootWatch();
      connections_->onRestacked[token] = handler;
      break;
  }
  return token;
}

void QtWindowSystem::removeObserver(ObserverToken token) {
  connections_->onRootResized.erase(token);
  connections_->onRestacked.erase(token);
  const auto found = connections_->byToken.find(token);
  if (found == connections_->byToken.end()) return;
  for (auto& connection : found->second) QObject::disconnect(connection);
  connections_->byToken.erase(found);
}

Alert QtWindowSystem::inputBlockingAlert() {
  return Alert{
      .style = Alert::Style::warning,
      .message = "無法鎖定：無法獨佔鍵盤與滑鼠",
      .informativeText =
          "學生端需要獨佔本機鍵盤與滑鼠，才能在鎖定時屏蔽輸入；緊急解鎖（Super+Shift+U）也依賴於此。"
          "另一個程式正在獨佔鍵盤或滑鼠（X 的鍵盤抓取，或核心的輸入裝置）時無法鎖定。"
          "請關閉獨佔輸入的程式後重新鎖定。",
      .buttons = {"好"},
      .secureField = std::nullopt,
  };
}

void QtWindowSystem::openAccessibilitySettings() {
  DiagLog::log("輸入獨佔無法開啟：Linux 沒有可授權的設定頁，請改用 X11 桌面工作階段");
}

}  // namespace orvessa

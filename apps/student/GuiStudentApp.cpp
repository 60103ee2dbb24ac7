#include "student/GuiStudentApp.h"

#include <QApplication>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>

#include "control/DiagLog.h"
#include "guard/KioskModeController.h"
#include "guard/LocalQuitApproval.h"
#include "guard/QuitGuard.h"
#include "node/CommandListener.h"
#include "platform/linux/LogindShutdownWatcher.h"
#include "guard/ProtectedSettingGate.h"
#include "node/LocalNodeView.h"
#include "platform/qt/QtAlertPresenter.h"
#include "platform/qt/QtMainLoop.h"
#include "platform/qt/QtWindowSystem.h"
#include "platform/linux/GuardInputInterceptor.h"
#include "platform/linux/LayeredInputInterceptor.h"
#include "platform/qt/XcbInputInterceptor.h"
#include "student/AgentSocket.h"
#include "student/QtSession.h"
#include "student/SingleInstance.h"
#include "student/StudentComposition.h"
#include "system/Installation.h"
#include "system/LoginStartManager.h"
#include "ui/KioskLockView.h"
#include "ui/MenuBarManager.h"
#include "ui/OrvessaAppState.h"
#include "ui/StudentAppDelegate.h"
#include "ui/StudioContext.h"
#include "ui/ZevraStudentStudioView.h"

namespace orvessa {
namespace {

// The input guard's socket: "--input-guard-socket PATH", or where the guard's unit puts it.
std::string inputGuardSocket(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--input-guard-socket" && !arguments[i + 1].empty()) return arguments[i + 1];
  }
  return InputGuardClient::defaultSocketPath;
}

// While locked, keyboard and pointer are taken in the kernel by the input guard wherever it
// serves this program, and on X11 by an X grab as well. In a Wayland session no program may take
// them otherwise (an X grab through Xwayland reaches only the X programs): without the guard the
// lock there covers the screens and says that input is free. On X11 without the guard, the X
// grab alone holds, and the lock says it is the weaker one.
struct LockInput {
  LockInput(std::shared_ptr<QtMainLoop> mainLoop, const std::vector<std::string>& arguments)
      : guard(mainLoop, inputGuardSocket(arguments), &EvdevKeyTranslator::forSession,
              [](const std::string& line) { DiagLog::log(line); }),
        xGrab(QtSession::isWayland() ? nullptr : std::make_unique<XcbInputInterceptor>(mainLoop)),
        interceptor(guard, xGrab.get(), [](const std::string& line) { DiagLog::log(line); }) {}

  GuardInputInterceptor guard;
  std::unique_ptr<XcbInputInterceptor> xGrab;
  LayeredInputInterceptor interceptor;
};

}  // namespace

struct GuiStudentApp::Parts {
  Parts(int& argc, char** argv)
      : application(argc, argv),
        arguments(argv, argv + argc),
        composition(arguments, mainLoop, alerts) {}

  QApplication application;
  std::vector<std::string> arguments;
  std::shared_ptr<QtMainLoop> mainLoop = std::make_shared<QtMainLoop>();
  QtAlertPresenter alerts;
  // A lock window on every screen, each showing the lock screen.
  QtWindowSystem windowSystem{
      alerts, [this] { return new KioskLockView(composition.kiosk(), composition.frameDelivery()); }};
  LockInput lockInput{mainLoop, arguments};
  InputInterceptor* interceptor = &lockInput.interceptor;
  StudentComposition composition;
  ProtectedSettingGate settingsGate{alerts};
  OrvessaAppState appState;
  MenuBarManager menuBar;
  LogindShutdownWatcher shutdownWatcher;
  std::unique_ptr<LocalQuitApproval> quitApproval;
  std::unique_ptr<StudentAppDelegate> delegate;
  std::shared_ptr<LocalNodeView> node;
  std::unique_ptr<StudioContext> context;
  std::unique_ptr<ZevraStudentStudioView> window;
};

GuiStudentApp::GuiStudentApp(int& argc, char** argv, SingleInstance* instance)
    : parts_((QtSession::prepareEnvironment(), std::make_unique<Parts>(argc, argv))),
      instance_(instance) {}

GuiStudentApp::~GuiStudentApp() = default;

int GuiStudentApp::run() {
  Parts& parts = *parts_;
  QtSession::dress(parts.application);

  QuitGuard& quitGuard = parts.composition.quitGuard();
  parts.quitApproval =
      std::make_unique<LocalQuitApproval>(quitGuard, parts.composition.adminPasswordCheck());
  parts.delegate = std::make_unique<StudentAppDelegate>(StudentAppDelegate::Services{
      .quitGuard = quitGuard,
      .quitApproval = *parts.quitApproval,
      .menuBar = parts.menuBar,
      .terminate = [&parts] { parts.mainLoop->stop(); },
      .showMainWindow = [&parts] { QtSession::raise(parts.window.get()); },
      .watchPowerOff =
          [&parts](std::function<void(bool)> handler) {
            // logind's notice arrives on the bus thread; the guard lives on the main queue.
            parts.shutdownWatcher.watch([&parts, handler](bool starting) {
              parts.mainLoop->post([handler, starting] { handler(starting); });
            });
          },
      .settingsGate = parts.settingsGate,
  });
  QtSession::followSessionEnd(parts.application, quitGuard);

  parts.composition.start(
      {parts.windowSystem, *parts.interceptor, nullptr, "window",
       QtWindowSystem::inputBlockingAlert()},
      [&parts](CommandListener&) {
        parts.node = std::make_shared<LocalNodeView>(LocalNodeView::Services{
            .listener = parts.composition.listener(),
            .kioskConfig = parts.composition.kioskConfig(),
            .preferences = parts.composition.preferences(),
            // Where the package starts the student for every user, that is what the switch shows.
            .loginStart = LoginStartManager::windowSwitch(Installation::of().kind),
            .passwordCheck = parts.composition.adminPasswordCheck(),
            .log = [](const std::string& line) { DiagLog::log(line); },
        });
        parts.context = std::make_unique<StudioContext>(StudioContext{
            .node = parts.node,
            .kiosk = parts.composition.kiosk(),
            .frameDelivery = parts.composition.frameDelivery(),
            .appState = parts.appState,
            .interceptor = *parts.interceptor,
            .settingsGate = parts.settingsGate,
            .inputGrabAvailable = XcbInputInterceptor::isAvailable(),
            .videoDecoding = [&parts] { return parts.composition.videoDecoding(); },
        });
        parts.window = std::make_unique<ZevraStudentStudioView>(*parts.context);
        parts.menuBar.attachToWindowMenu(parts.window->windowMenu());
        parts.window->onQuitRequested = [&parts] { return parts.delegate->requestTermination(); };
        parts.window->onFirstShown = [&parts] {
          parts.delegate->attach(parts.node, parts.appState);
        };
        parts.window->show();
        AgentSocket::tellIfUnguarded(*parts.composition.listener(), parts.arguments);
      });
  if (instance_) {
    // Another copy started in this session asks for the window instead of opening its own.
    instance_->setShowWindow([&parts] {
      parts.mainLoop->post([&parts] {
        DiagLog::log("另一個 orvessa-student 啟動時發現本程式已在執行，已將主視窗移到最前面");
        parts.delegate->mbShowMainWindow();
      });
      return std::string("window");
    });
  }
  parts.delegate->applicationDidFinishLaunching();

  parts.mainLoop->onSignals({SIGINT, SIGTERM}, [&parts, &quitGuard](int signal) {
    // The service manager's stop (or Ctrl-C in a terminal) is not a user's quit: it passes.
    quitGuard.systemIsShuttingDown(QuitOrigin::serviceStop);
    DiagLog::log(std::string("orvessa-student stopping on ") +
                 (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    parts.mainLoop->stop();
  });
  parts.mainLoop->run();

  if (instance_) instance_->setShowWindow(nullptr);
  parts.shutdownWatcher.stopWatching();
  parts.window.reset();
  parts.context.reset();
  parts.node.reset();
  parts.composition.finish();
  return 0;
}

}  // namespace orvessa

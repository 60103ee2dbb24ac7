#include "student/AgentStudentApp.h"

#include <QApplication>
#include <csignal>
#include <unistd.h>

#include "control/DiagLog.h"
#include "guard/AgentLockScreens.h"
#include "node/AgentClient.h"
#include "node/RemoteLockModel.h"
#include "platform/qt/QtAlertPresenter.h"
#include "platform/qt/QtMainLoop.h"
#include "platform/qt/QtWindowSystem.h"
#include "platform/qt/XcbInputInterceptor.h"
#include "presentation/BroadcastFrameDelivery.h"
#include "runtime/WorkerPool.h"
#include "student/AgentWindow.h"
#include "student/QtSession.h"
#include "student/SingleInstance.h"
#include "ui/KioskLockView.h"

namespace orvessa {

struct AgentStudentApp::Parts {
  Parts(int& argc, char** argv, std::string socketPath)
      : application(argc, argv),
        client(AgentClient::create({.mainQueue = mainLoop,
                                    .pool = WorkerPool::shared(),
                                    .socketPath = std::move(socketPath)})) {}

  QApplication application;
  std::shared_ptr<QtMainLoop> mainLoop = std::make_shared<QtMainLoop>();
  QtAlertPresenter alerts;
  std::shared_ptr<AgentClient> client;
  // The service's lock; requests go back through the client while it is connected.
  std::shared_ptr<RemoteLockModel> lock =
      std::make_shared<RemoteLockModel>([weak = std::weak_ptr<AgentClient>(client)](
                                            const AgentControlMessage& message) {
        auto client = weak.lock();
        return client && client->send(message);
      });
  // Where the broadcast's pictures are shown, in the lock windows as in one process; the
  // service's frames reach it once the agent decodes them.
  std::shared_ptr<BroadcastFrameDelivery> frameDelivery = BroadcastFrameDelivery::create(mainLoop);
  QtWindowSystem windowSystem{alerts, [this] { return new KioskLockView(lock, frameDelivery); }};
  // The session's own grab, below the service's block, where the session is X11's.
  std::unique_ptr<XcbInputInterceptor> xGrab;
  std::shared_ptr<AgentLockScreens> lockScreens;
  std::unique_ptr<AgentWindow> window;
};

AgentStudentApp::AgentStudentApp(int& argc, char** argv, std::string socketPath,
                                 SingleInstance* instance)
    : parts_((QtSession::prepareEnvironment(),
              std::make_unique<Parts>(argc, argv, std::move(socketPath)))),
      instance_(instance) {}

AgentStudentApp::~AgentStudentApp() = default;

int AgentStudentApp::run() {
  Parts& parts = *parts_;
  QtSession::dress(parts.application);
  DiagLog::log("orvessa-student started (pid " + std::to_string(::getpid()) +
               ", session agent of " + parts.client->socketPath() + ")");

  parts.window = std::make_unique<AgentWindow>();
  AgentWindow& window = *parts.window;
  if (!QtSession::isWayland()) parts.xGrab = std::make_unique<XcbInputInterceptor>(parts.mainLoop);
  parts.frameDelivery->onObservablesChanged = [lock = parts.lock] { lock->notifyChanged(); };
  parts.lockScreens = AgentLockScreens::create({.mainQueue = parts.mainLoop,
                                                .model = parts.lock,
                                                .windowSystem = parts.windowSystem,
                                                .sessionGrab = parts.xGrab.get()});

  AgentClient& client = *parts.client;
  client.handle(AgentControlMessage::Kind::state,
                [lock = parts.lock](const AgentControlMessage& state) { lock->applyState(state); });
  client.handle(AgentControlMessage::Kind::logLine, [&window](const AgentControlMessage& message) {
    window.appendLine(message.text("line"));
  });
  // The session's actions (launch, wipe, brightness, keep-awake) and the broadcast's frames and
  // sound are handled by their own types, installed here as `client.handle` and
  // `client.mediaCallbacks` before the start; until then the client drops them.
  client.onStatus = [&window](const std::string& line) { window.appendLine(line); };
  client.onConnectionChanged = [&window](bool connected) {
    window.setConnected(connected);
    // The service sends its recent lines again after each connection.
    if (connected) window.clearLines();
  };
  client.start();
  window.show();

  if (instance_) {
    // Another copy started in this session asks for the window instead of opening its own.
    instance_->setShowWindow([&parts] {
      parts.mainLoop->post([&parts] {
        parts.window->showNormal();
        parts.window->raise();
        parts.window->activateWindow();
      });
      return std::string("window");
    });
  }
  parts.mainLoop->onSignals({SIGINT, SIGTERM}, [&parts](int signal) {
    DiagLog::log(std::string("orvessa-student stopping on ") +
                 (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    parts.mainLoop->stop();
  });
  parts.mainLoop->run();

  if (instance_) instance_->setShowWindow(nullptr);
  parts.client->stop();
  parts.lockScreens.reset();
  parts.window.reset();
  DiagLog::flush();
  WorkerPool::shared().shutdown();
  return 0;
}

}  // namespace orvessa

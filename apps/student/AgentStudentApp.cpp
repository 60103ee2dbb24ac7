#include "student/AgentStudentApp.h"

#include <QApplication>
#include <csignal>
#include <unistd.h>

#include "control/DiagLog.h"
#include "guard/AgentLockScreens.h"
#include "node/AgentActionExecutor.h"
#include "node/AgentClient.h"
#include "node/AgentLinkThread.h"
#include "node/AgentMediaReceiver.h"
#include "node/GuardKeyForwarder.h"
#include "node/LocalBroadcastMedia.h"
#include "node/RemoteNodeView.h"
#include "node/RemoteLockModel.h"
#include "platform/linux/GuardKeyTyping.h"
#include "platform/linux/LinuxBrightness.h"
#include "platform/linux/LinuxDisplaySleepInhibitor.h"
#include "platform/linux/LinuxPowerChain.h"
#include "platform/linux/PosixChildProcessRunner.h"
#include "platform/linux/Sdl2AudioOutput.h"
#include "platform/qt/QtAlertPresenter.h"
#include "platform/qt/QtMainLoop.h"
#include "platform/qt/QtWindowSystem.h"
#include "platform/qt/XcbInputInterceptor.h"
#include "playback/BroadcastAudioPlayer.h"
#include "playback/StudentVideoPipeline.h"
#include "presentation/BroadcastFrameDelivery.h"
#include "runtime/SystemClock.h"
#include "runtime/WorkerPool.h"
#include "student/QtSession.h"
#include "student/SingleInstance.h"
#include "system/AppLauncher.h"
#include "system/InProcessSystemActions.h"
#include "guard/ProtectedSettingGate.h"
#include "guard/QuitGuard.h"
#include "node/RemoteQuitApproval.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "ui/KioskLockView.h"
#include "ui/MenuBarManager.h"
#include "ui/OrvessaAppState.h"
#include "ui/StudentAppDelegate.h"
#include "ui/UnlockPanelKeys.h"
#include "ui/StudioContext.h"
#include "ui/ZevraStudentStudioView.h"

namespace orvessa {

struct AgentStudentApp::Parts {
  Parts(int& argc, char** argv, std::string socketPath)
      : application(argc, argv),
        client(AgentClient::create({.mainQueue = mainLoop,
                                    .pool = *linkThread,
                                    .socketPath = std::move(socketPath)})) {}

  QApplication application;
  std::shared_ptr<QtMainLoop> mainLoop = std::make_shared<QtMainLoop>();
  QtAlertPresenter alerts;
  // The link to the service on a thread of its own: the broadcast comes through it.
  std::unique_ptr<WorkerPool> linkThread = AgentLinkThread::make();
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
  // The broadcast as the service forwards it, decoded and played in the session.
  std::shared_ptr<StudentVideoPipeline> pipeline =
      StudentVideoPipeline::create(WorkerPool::shared(), nullptr);
  std::shared_ptr<BroadcastAudioPlayer> audio = std::make_shared<BroadcastAudioPlayer>(
      std::make_unique<Sdl2AudioOutput>(), SystemClock::shared());
  std::shared_ptr<AgentMediaReceiver> media =
      AgentMediaReceiver::create(std::make_shared<LocalBroadcastMedia>(pipeline, audio));
  // The session's actions the service asks for; power is the service's, never run here.
  std::shared_ptr<PosixChildProcessRunner> runner =
      std::make_shared<PosixChildProcessRunner>(mainLoop);
  InProcessSystemActions sessionActions{InProcessSystemActions::Parts{
      .powerChain = LinuxPowerChain::make([](std::string) {}, runner),
      .launcher = std::make_unique<AppLauncher>(runner, [this](std::string line) { sessionLine(line); }),
      .makeBrightnessBackend = [] { return LinuxBrightness::makeBackendFromEnvironment(); },
      .sleepInhibitor = std::make_shared<LinuxDisplaySleepInhibitor>(),
  }};
  std::unique_ptr<AgentActionExecutor> executor;
  // The keys the input guard holds reach the lock windows through the service: typed into the
  // unlock panel of one of them, with the session's keymap.
  UnlockPanelKeys panelKeys;
  GuardKeyTyping guardKeys{lock, &EvdevKeyTranslator::forSession,
                           [this](const LockScreenKey& key) { panelKeys.type(key); },
                           [](const std::string& line) { DiagLog::log(line); }};
  QtWindowSystem windowSystem{alerts, [this] {
                                auto* view = new KioskLockView(lock, frameDelivery);
                                panelKeys.add(view);
                                return view;
                              }};
  // The session's own grab, below the service's block, where the session is X11's.
  std::unique_ptr<XcbInputInterceptor> xGrab;
  std::shared_ptr<AgentLockScreens> lockScreens;
  // The node as the service tells it; the window's settings requests go to the service, which
  // decides on each.
  std::shared_ptr<RemoteNodeView> node =
      std::make_shared<RemoteNodeView>([weak = std::weak_ptr<AgentClient>(client)](
                                           const AgentControlMessage& message) {
        if (auto client = weak.lock()) client->send(message);
      });
  ProtectedSettingGate settingsGate{alerts};
  // Quitting the agent is the service's to allow (it holds the password); a log-out passes.
  QuitGuard quitGuard{alerts};
  RemoteQuitApproval quitApproval{RemoteQuitApproval::Services{
      .alerts = alerts,
      .send = [weak = std::weak_ptr<AgentClient>(client)](const AgentControlMessage& message) {
        auto client = weak.lock();
        return client && client->send(message);
      },
      .isConnected = [weak = std::weak_ptr<AgentClient>(client)] {
        auto client = weak.lock();
        return client && client->isConnected();
      },
      .passwordStored = [this] { return node->state().hasAdminPassword; },
  }};
  MenuBarManager menuBar;
  std::unique_ptr<StudentAppDelegate> delegate;
  OrvessaAppState appState;
  // The window's diagnostics ask whether the lock may grab input; on Wayland nothing may.
  HeadlessInputInterceptor noSessionGrab{mainLoop};
  std::unique_ptr<StudioContext> context;
  std::unique_ptr<ZevraStudentStudioView> window;

  // A line of the agent's own (the connection, the session's work) in the window's log.
  void ownLine(const std::string& line) {
    node->receive(AgentControlMessage(AgentControlMessage::Kind::logLine, {{"line", line}}));
  }

  // A line of the session's own work, for the window and the diagnostic log.
  void sessionLine(const std::string& line) {
    DiagLog::log(line);
    mainLoop->post([this, line] { ownLine(line); });
  }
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

  if (!QtSession::isWayland()) parts.xGrab = std::make_unique<XcbInputInterceptor>(parts.mainLoop);
  parts.frameDelivery->onObservablesChanged = [lock = parts.lock] { lock->notifyChanged(); };
  parts.lockScreens = AgentLockScreens::create({.mainQueue = parts.mainLoop,
                                                .model = parts.lock,
                                                .windowSystem = parts.windowSystem,
                                                .sessionGrab = parts.xGrab.get()});

  AgentClient& client = *parts.client;
  client.handle(AgentControlMessage::Kind::state, [&parts](const AgentControlMessage& state) {
    parts.lock->applyState(state);
    parts.node->receive(state);
  });
  client.handle(AgentControlMessage::Kind::guardKey, [&parts](const AgentControlMessage& message) {
    if (auto key = GuardKeyForwarder::keyOf(message)) parts.guardKeys.keyEvent(key->code, key->value);
  });
  for (auto kind : {AgentControlMessage::Kind::logLine, AgentControlMessage::Kind::settingResult}) {
    client.handle(kind, [&parts](const AgentControlMessage& message) { parts.node->receive(message); });
  }
  client.handle(AgentControlMessage::Kind::quitResult, [&parts](const AgentControlMessage& message) {
    parts.quitApproval.receive(message);
  });
  parts.pipeline->showPicturesOn(parts.frameDelivery);
  client.attachMedia = [media = parts.media](const std::shared_ptr<PeerLink>& link,
                                             PeerLink::Callbacks& callbacks) {
    media->attach(link, callbacks);
  };
  parts.executor = std::make_unique<AgentActionExecutor>(AgentActionExecutor::Services{
      .actions = parts.sessionActions,
      .reply = [weak = std::weak_ptr<AgentClient>(parts.client)](
                   const AgentControlMessage& message) {
        if (auto client = weak.lock()) client->send(message);
      },
      .log = [&parts](std::string line) { parts.sessionLine(line); },
  });
  for (auto kind : {AgentControlMessage::Kind::launchApplication,
                    AgentControlMessage::Kind::wipeUserFolders,
                    AgentControlMessage::Kind::setBrightness, AgentControlMessage::Kind::keepAwake}) {
    client.handle(kind, [&parts](const AgentControlMessage& message) {
      parts.executor->handle(message);
    });
  }
  client.onStatus = [&parts](const std::string& line) { parts.ownLine(line); };
  client.onConnectionChanged = [&parts](bool connected) {
    if (!connected) parts.node->channelLost();
    if (!connected) parts.quitApproval.channelLost();
    // The service's keep-awake ended with the link; its next state says whether to start again.
    if (!connected) parts.executor->serviceLost();
    // The service sends its recent lines again after each connection.
    if (connected) {
      parts.node->receive(AgentControlMessage(AgentControlMessage::Kind::logLine, {{"cleared", "true"}}));
    }
  };
  parts.context = std::make_unique<StudioContext>(StudioContext{
      .node = parts.node,
      .kiosk = nullptr,
      .frameDelivery = parts.frameDelivery,
      .appState = parts.appState,
      .interceptor = parts.xGrab ? static_cast<InputInterceptor&>(*parts.xGrab) : parts.noSessionGrab,
      .settingsGate = parts.settingsGate,
      .inputGrabAvailable = parts.xGrab != nullptr,
      .videoDecoding = [&parts] { return parts.pipeline->videoDecoding(); },
  });
  parts.delegate = std::make_unique<StudentAppDelegate>(StudentAppDelegate::Services{
      .quitGuard = parts.quitGuard,
      .quitApproval = parts.quitApproval,
      .menuBar = parts.menuBar,
      .terminate = [&parts] { parts.mainLoop->stop(); },
      .showMainWindow = [&parts] { QtSession::raise(parts.window.get()); },
      .watchPowerOff = nullptr,
      .settingsGate = parts.settingsGate,
  });
  QtSession::followSessionEnd(parts.application, parts.quitGuard);
  parts.window = std::make_unique<ZevraStudentStudioView>(*parts.context);
  parts.menuBar.attachToWindowMenu(parts.window->windowMenu());
  // Closing the window hides it: the agent stays for the lock windows and the broadcast. Quitting
  // (Ctrl+Q, the tray's or the window menu's Quit) is the service's to allow, and changes nothing
  // the teacher ordered either way (the service keeps the lock).
  parts.window->onCloseRequested = [&parts] {
    parts.window->hide();
    return false;
  };
  parts.window->onQuitRequested = [&parts] { return parts.delegate->requestTermination(); };
  parts.window->onFirstShown = [&parts] { parts.delegate->attach(parts.node, parts.appState); };
  client.start();
  parts.window->show();

  if (instance_) {
    // Another copy started in this session asks for the window instead of opening its own.
    instance_->setShowWindow([&parts] {
      parts.mainLoop->post([&parts] { parts.delegate->mbShowMainWindow(); });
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
  parts.pipeline->stop();
  parts.audio->stop();
  parts.lockScreens.reset();
  parts.window.reset();
  parts.delegate.reset();
  parts.context.reset();
  DiagLog::flush();
  WorkerPool::shared().shutdown();
  return 0;
}

}  // namespace orvessa

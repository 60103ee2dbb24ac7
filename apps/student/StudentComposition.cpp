/*
 * Assembles the student node from concrete Linux services and runs it through a fixed order of
 * start and teardown. Every part lives in one Parts object behind the composition, whose
 * constructor only opens the preference store and builds its kiosk settings, password check and
 * quit guard. start then builds the system actions, frame delivery, kiosk controller, local
 * decoding or the program's media, the network monitor and the updater, and posts the listener's
 * creation to the main loop, so the listener appears only once the loop runs. finish, called after
 * the loop ends, stops the updater, drops the listener and stops playback before shutting the
 * worker pool down.
 */
#include "student/StudentComposition.h"

#include <unistd.h>

#include "control/AppPaths.h"
#include "control/ClassroomContext.h"
#include "control/DiagLog.h"
#include "guard/AdminPasswordCheck.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "guard/QuitGuard.h"
#include "multicast/MulticastTransport.h"
#include "net/SocketPeerNetwork.h"
#include "node/BroadcastMedia.h"
#include "node/CommandListener.h"
#include "node/NodeWiring.h"
#include "node/DeviceIdentity.h"
#include "platform/linux/AvahiDiscovery.h"
#include "platform/linux/JsonFilePreferenceStore.h"
#include "platform/linux/LinuxBrightness.h"
#include "platform/linux/LinuxDisplaySleepInhibitor.h"
#include "platform/linux/LinuxPowerChain.h"
#include "platform/linux/NetworkManagerWirelessSource.h"
#include "platform/linux/PosixChildProcessRunner.h"
#include "platform/linux/Sdl2AudioOutput.h"
#include "platform/linux/SystemdUpdateInstallUnit.h"
#include "playback/BroadcastAudioPlayer.h"
#include "playback/StudentVideoPipeline.h"
#include "presentation/BroadcastFrameDelivery.h"
#include "presentation/DisplayLayer.h"
#include "runtime/MainLoop.h"
#include "runtime/SystemClock.h"
#include "runtime/WorkerPool.h"
#include "system/AppLauncher.h"
#include "system/InProcessSystemActions.h"
#include "system/PackageUpdateHandOff.h"
#include "system/SystemPowerChain.h"
#include "system/UpdateChecker.h"
#include "system/WiFiMonitor.h"

namespace orvessa {

struct StudentComposition::Parts {
  // An empty preferencesFile falls back to AppPaths::preferencesFile; the store and the password
  // check share SystemClock::shared().
  Parts(std::shared_ptr<MainLoop> loop, AlertPresenter& alerts,
        const std::filesystem::path& preferencesFile)
      : mainLoop(std::move(loop)),
        preferences(std::make_shared<JsonFilePreferenceStore>(
            preferencesFile.empty() ? AppPaths::preferencesFile() : preferencesFile,
            SystemClock::shared())),
        quitGuard(alerts) {}

  std::shared_ptr<MainLoop> mainLoop;
  // The process-wide pool: the video pipeline, the peer network, the multicast transports and
  // NodeWiring's queues are all given it, and finish shuts it down for all of them.
  WorkerPool& pool = WorkerPool::shared();
  std::shared_ptr<JsonFilePreferenceStore> preferences;
  // Members are initialised in declaration order, which these defaults rely on: kioskConfig reads
  // *preferences and adminPasswordCheck takes kioskConfig, so neither may move above what it uses.
  KioskConfig kioskConfig{*preferences};
  AdminPasswordCheck adminPasswordCheck{kioskConfig, SystemClock::shared()};
  QuitGuard quitGuard;
  // Before the kiosk controller and the listener, which use it to their end. The program's own
  // where it brings them, else `ownSystemActions`.
  std::unique_ptr<SystemActions> ownSystemActions;
  // Points either at the program's own object or at ownSystemActions; the kiosk and NodeWiring
  // take it by reference, so an object the program brings has to stay alive as long as they do.
  SystemActions* systemActions = nullptr;
  std::shared_ptr<BroadcastFrameDelivery> frameDelivery;
  std::shared_ptr<KioskModeController> kiosk;
  // The frame delivery holds its layers weakly; the broadcast's lives here.
  std::shared_ptr<DisplayLayer> broadcastLayer;
  std::shared_ptr<StudentVideoPipeline> videoPipeline;
  std::shared_ptr<BroadcastAudioPlayer> audio;
  std::shared_ptr<BroadcastMedia> media;
  std::shared_ptr<WiFiMonitor> wiFiMonitor;
  std::shared_ptr<UpdateChecker> updater;
  std::shared_ptr<CommandListener> listener;
  // For lines that other threads send to the on-screen log.
  std::weak_ptr<CommandListener> weakListener;
};

StudentComposition::StudentComposition(std::vector<std::string> arguments,
                                       std::shared_ptr<MainLoop> mainLoop, AlertPresenter& alerts,
                                       Files files)
    : arguments_(std::move(arguments)),
      programName_(std::move(files.programName)),
      packageUpdateHandOff_(std::move(files.packageUpdateHandOff)),
      parts_(std::make_unique<Parts>(std::move(mainLoop), alerts, files.preferences)) {}

// Files{} means the user's preference file, the name orvessa-student and no hand-off folder, so
// start makes no root installer.
StudentComposition::StudentComposition(std::vector<std::string> arguments,
                                       std::shared_ptr<MainLoop> mainLoop, AlertPresenter& alerts)
    : StudentComposition(std::move(arguments), std::move(mainLoop), alerts, Files{}) {}

StudentComposition::~StudentComposition() = default;

QuitGuard& StudentComposition::quitGuard() { return parts_->quitGuard; }

AdminPasswordCheck& StudentComposition::adminPasswordCheck() { return parts_->adminPasswordCheck; }

std::shared_ptr<CommandListener> StudentComposition::listener() const { return parts_->listener; }

std::shared_ptr<KioskModeController> StudentComposition::kiosk() const { return parts_->kiosk; }

std::shared_ptr<BroadcastFrameDelivery> StudentComposition::frameDelivery() const {
  return parts_->frameDelivery;
}

KioskConfig& StudentComposition::kioskConfig() { return parts_->kioskConfig; }

std::shared_ptr<PreferenceStore> StudentComposition::preferences() const {
  return parts_->preferences;
}

VideoDecoding StudentComposition::videoDecoding() const {
  // No pipeline is made when Display.media was given, so decoding then reports none whatever the
  // screen shows.
  return parts_->videoPipeline ? parts_->videoPipeline->videoDecoding() : VideoDecoding::none;
}

void StudentComposition::start(Display display, std::function<void(CommandListener&)> onListener) {
  Parts& parts = *parts_;
  ClassroomContext::install(
      std::make_shared<ClassroomContext>(arguments_, parts.preferences, SystemClock::shared()));
  DiagLog::log(programName_ + " started (pid " + std::to_string(::getpid()) + ", " +
               display.modeName + ")");

  // Lines of the system actions go to the on-screen log, which lives on the main queue.
  auto toScreen = [&parts](std::string line) {
    parts.mainLoop->post([&parts, line = std::move(line)] {
      // Before the listener exists, or once finish has released it, the lock fails and the line is
      // dropped.
      if (auto listener = parts.weakListener.lock()) listener->appendLog(line);
    });
  };
  // Launched programs are collected on the main loop when they end.
  auto runner = std::make_shared<PosixChildProcessRunner>(parts.mainLoop);
  // A program-supplied object is borrowed, not owned; otherwise the in-process actions are built
  // around the same child-process runner for the power chain and the launcher.
  if (display.systemActions) {
    parts.systemActions = display.systemActions;
  } else {
    parts.ownSystemActions = std::make_unique<InProcessSystemActions>(InProcessSystemActions::Parts{
        .powerChain = LinuxPowerChain::make(toScreen, runner),
        .launcher = std::make_unique<AppLauncher>(runner, toScreen),
        .makeBrightnessBackend = [] { return LinuxBrightness::makeBackendFromEnvironment(); },
        .sleepInhibitor = std::make_shared<LinuxDisplaySleepInhibitor>(),
    });
    parts.systemActions = parts.ownSystemActions.get();
  }

  parts.frameDelivery = BroadcastFrameDelivery::create(parts.mainLoop);
  // Built only after systemActions is set, since the kiosk takes *parts.systemActions by
  // reference.
  parts.kiosk = KioskModeController::create({.mainQueue = parts.mainLoop,
                                             .config = parts.kioskConfig,
                                             .windowSystem = display.windowSystem,
                                             .interceptor = display.interceptor,
                                             .systemActions = *parts.systemActions,
                                             .frameDelivery = parts.frameDelivery,
                                             .inputBlockingAlert = display.inputBlockingAlert});
  parts.broadcastLayer = std::move(display.broadcastLayer);
  // Without a layer from the program, no video layer is registered here; the program's views
  // register their own.
  if (parts.broadcastLayer) parts.frameDelivery->registerVideoLayer(parts.broadcastLayer);
  // Where the broadcast goes elsewhere, nothing is decoded or played here.
  parts.media = std::move(display.media);
  // Pipeline and audio stay null when media is supplied; NodeWiring, videoDecoding and finish all
  // take that null as given.
  if (!parts.media) {
    parts.videoPipeline = StudentVideoPipeline::create(parts.pool, parts.preferences);
    parts.videoPipeline->showPicturesOn(parts.frameDelivery);
    parts.audio = std::make_shared<BroadcastAudioPlayer>(std::make_unique<Sdl2AudioOutput>(),
                                                         SystemClock::shared());
  }
  parts.wiFiMonitor =
      WiFiMonitor::create(std::make_shared<NetworkManagerWirelessSource>(), parts.mainLoop);
  std::shared_ptr<RootUpdateInstaller> rootInstaller;
  // With an empty hand-off folder rootInstaller stays null and nothing on disk is removed.
  if (!packageUpdateHandOff_.empty()) {
    rootInstaller = std::make_shared<SystemdUpdateInstallUnit>(DBusBus::system(),
                                                              PackageUpdateHandOff::installerUnit);
    // What an earlier run left there is either installed or refused by now: the installer works
    // on its own copy from its first step on.
    std::error_code ignored;
    std::filesystem::remove_all(packageUpdateHandOff_, ignored);
  }
  parts.updater = UpdateChecker::create({
      .mainQueue = parts.mainLoop,
      .preferences = parts.preferences,
      .processes = runner,
      // A release without an installable asset: its page, in the user's browser.
      .openURL =
          [runner](const std::string& url) {
            // Only http and https addresses reach xdg-open; any other URL, a file: one for
            // instance, is silently ignored.
            if (url.starts_with("https://") || url.starts_with("http://")) {
              runner->startDetached({"xdg-open", url});
            }
          },
      .rootInstaller = rootInstaller,
      .packageHandOff = packageUpdateHandOff_,
  });

  // Posted rather than run here, so the listener is built on a turn of the main loop; the lambda
  // holds this and parts, so the composition must outlive the loop's run.
  parts.mainLoop->post([this, &parts, onListener = std::move(onListener)] {
    parts.listener = NodeWiring::start(NodeWiring::Services{
        .mainQueue = parts.mainLoop,
        .queues = parts.pool,
        .network = std::make_shared<SocketPeerNetwork>(parts.pool),
        .probeReceiver = MulticastTransport::create(parts.preferences, parts.pool),
        .multicastAudioReceiver = MulticastTransport::create(parts.preferences, parts.pool),
        .receiverQueue = parts.pool.makeQueue("orvessa.stream.receivers"),
        .arguments = arguments_,
        .preferences = parts.preferences,
        .kiosk = parts.kiosk,
        .videoPipeline = parts.videoPipeline,
        .frameDelivery = parts.frameDelivery,
        .audio = parts.audio,
        .systemActions = *parts.systemActions,
        .kioskConfig = parts.kioskConfig,
        .quitGuard = parts.quitGuard,
        .discovery = AvahiDiscovery::make(),
        .hostName = DeviceIdentity::hostName(),
        .terminateApplication = [&parts] { parts.mainLoop->stop(); },
        .currentWiFiName = [&parts] { return parts.wiFiMonitor->currentSSID(); },
        .localIP = [] { return WiFiMonitor::getLocalIPAddress(); },
        .updater = parts.updater,
        .media = parts.media,
    });
    // Set only after NodeWiring returns, so toScreen lines that the main queue runs before this
    // point find no listener and are dropped.
    parts.weakListener = parts.listener;
    if (onListener) onListener(*parts.listener);
    // Installed before start() so the monitor has its callback from the outset; the check on
    // listener covers the reset in finish.
    parts.wiFiMonitor->onWiFiChange = [&parts](std::string name) {
      if (parts.listener) parts.listener->wiFiChanged(name);
    };
    parts.wiFiMonitor->start();
    // Runs last, once the listener and the network monitor are in place, as the header's promise
    // of a restore after start-up needs.
    parts.kiosk->restoreLockIfNeeded();
  });
}

void StudentComposition::finish() {
  Parts& parts = *parts_;
  // A download still running stops now and removes its work folder (a SIGTERM from the service
  // manager, a teacher's shutdown): the update's task may hold the updater beyond the reset
  // below, so it is told to stop, and waited for, first.
  if (parts.updater) parts.updater->stop();
  // Once no other owner holds the listener, weakListener stops locking and later log lines are
  // dropped; the updater, already stopped, is released next.
  parts.listener.reset();
  parts.updater.reset();
  // Both checks matter: neither pipeline nor audio exists when the program supplied the media.
  if (parts.videoPipeline) parts.videoPipeline->stop();
  if (parts.audio) parts.audio->stop();
  DiagLog::flush();
  // No worker may still be tearing down a link (and its TLS context) while the process's exit
  // handlers clean up OpenSSL.
  parts.pool.shutdown();
}

}  // namespace orvessa

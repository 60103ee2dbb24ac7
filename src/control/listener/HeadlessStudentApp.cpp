/*
 * Runs the student without a window. Parts builds and owns the services: main loop, preference
 * file, kiosk pieces, video, audio, power and launch helpers, and the Wi-Fi monitor. run installs
 * the classroom context, wires the services together, and starts the command listener inside a
 * task posted to the main loop. On-screen log lines are echoed to standard output. SIGINT or
 * SIGTERM stop the loop, after which run releases the listener, stops video and audio, flushes the
 * diagnostic log and shuts the worker pool down, in that order.
 */
#include "control/listener/HeadlessStudentApp.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "control/AppPaths.h"
#include "control/ClassroomContext.h"
#include "control/DiagLog.h"
#include "control/listener/CommandListener.h"
#include "control/listener/DeviceIdentity.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "guard/QuitGuard.h"
#include "platform/headless/HeadlessAlertPresenter.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "platform/linux/AvahiDiscovery.h"
#include "platform/linux/JsonFilePreferenceStore.h"
#include "platform/linux/LinuxBrightness.h"
#include "platform/linux/LinuxDisplaySleepInhibitor.h"
#include "platform/linux/LinuxPowerChain.h"
#include "platform/linux/NetworkManagerWirelessSource.h"
#include "platform/linux/PosixChildProcessRunner.h"
#include "platform/linux/Sdl2AudioOutput.h"
#include "playback/BroadcastAudioPlayer.h"
#include "playback/DisplayLayer.h"
#include "playback/StudentVideoPipeline.h"
#include "playback/VideoImage.h"
#include "runtime/HeadlessMainLoop.h"
#include "runtime/SystemClock.h"
#include "runtime/WorkerPool.h"
#include "system/AppLauncher.h"
#include "system/BrightnessManager.h"
#include "system/DisplayKeepAlive.h"
#include "system/FileWipeManager.h"
#include "system/SystemPowerChain.h"
#include "system/WiFiMonitor.h"

namespace orvessa {
namespace {

// Where a window would show the broadcast: headless, the first picture of each stream is noted
// in the diagnostic log, so a technician (or a test) can see that pictures arrive.
class LoggingDisplayLayer final : public DisplayLayer {
 public:
  void setContents(VideoImageRef image) override {
    // A null image means the broadcast ended; clearing showing_ lets the next stream's first
    // picture be logged again.
    if (!image) {
      showing_ = false;
      return;
    }
    // Without this check, every frame of a stream would add a line.
    if (showing_) return;
    showing_ = true;
    DiagLog::log("Headless display: broadcast picture " + std::to_string(image->width()) + "x" +
                 std::to_string(image->height()) + " shown");
  }

 private:
  bool showing_ = false;
};

}  // namespace

struct HeadlessStudentApp::Parts {
  std::shared_ptr<HeadlessMainLoop> mainLoop = std::make_shared<HeadlessMainLoop>();
  std::shared_ptr<JsonFilePreferenceStore> preferences =
      std::make_shared<JsonFilePreferenceStore>(AppPaths::preferencesFile());
  // Members are initialised in declaration order, so kioskConfig must follow preferences,
  // quitGuard must follow alerts, and interceptor must follow mainLoop.
  KioskConfig kioskConfig{*preferences};
  HeadlessAlertPresenter alerts;
  QuitGuard quitGuard{alerts};
  // A headless node has no display, but keeps, persists and restores the lock state like any.
  HeadlessWindowSystem windowSystem{{Screen{"headless", {0, 0, 1920, 1080}}}};
  HeadlessInputInterceptor interceptor{mainLoop};
  std::shared_ptr<KioskModeController> kiosk;
  std::shared_ptr<DisplayLayer> displayLayer = std::make_shared<LoggingDisplayLayer>();
  std::shared_ptr<StudentVideoPipeline> videoPipeline;
  std::shared_ptr<BroadcastAudioPlayer> audio;
  std::unique_ptr<SystemPowerChain> powerChain;
  std::unique_ptr<AppLauncher> launcher;
  std::shared_ptr<WiFiMonitor> wiFiMonitor;
  std::shared_ptr<CommandListener> listener;
  // For lines that other threads send to the on-screen log.
  std::weak_ptr<CommandListener> weakListener;
};

HeadlessStudentApp::HeadlessStudentApp(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)), parts_(std::make_unique<Parts>()) {}

HeadlessStudentApp::~HeadlessStudentApp() = default;

int HeadlessStudentApp::run() {
  Parts& parts = *parts_;
  ClassroomContext::install(
      std::make_shared<ClassroomContext>(arguments_, parts.preferences, SystemClock::shared()));
  DiagLog::log("orvessa-student started (pid " + std::to_string(::getpid()) + ", headless)");

  parts.kiosk = KioskModeController::create(
      {parts.mainLoop, parts.kioskConfig, parts.windowSystem, parts.interceptor});
  parts.kiosk->registerVideoLayer(parts.displayLayer);
  parts.videoPipeline = StudentVideoPipeline::create(WorkerPool::shared(), parts.preferences);
  parts.audio = std::make_shared<BroadcastAudioPlayer>(std::make_unique<Sdl2AudioOutput>(),
                                                       SystemClock::shared());
  DisplayKeepAlive::shared().setInhibitor(std::make_shared<LinuxDisplaySleepInhibitor>());
  LinuxBrightness::installAsShared();

  // Lines of the system actions go to the on-screen log, which lives on the main queue.
  auto toScreen = [&parts](std::string line) {
    // This may be called on any thread; the listener's log is touched only inside the posted task
    // on the main loop.
    parts.mainLoop->post([&parts, line = std::move(line)] {
      if (auto listener = parts.weakListener.lock()) listener->appendLog(line);
    });
  };
  // The power chain and the launcher each keep a copy of toScreen for their lines.
  parts.powerChain = LinuxPowerChain::make(toScreen);
  parts.launcher = std::make_unique<AppLauncher>(std::make_shared<PosixChildProcessRunner>(), toScreen);
  auto wirelessSource = std::make_shared<NetworkManagerWirelessSource>();
  parts.wiFiMonitor = WiFiMonitor::create(wirelessSource, parts.mainLoop);

  // This task runs only once the loop runs. Its captures by reference remain valid because run()
  // does not return until the loop has stopped.
  parts.mainLoop->post([&] {
    parts.listener = CommandListener::start(CommandListener::Services{
        .mainQueue = parts.mainLoop,
        .arguments = arguments_,
        .preferences = parts.preferences,
        .kiosk = parts.kiosk,
        .videoPipeline = parts.videoPipeline,
        .audio = parts.audio,
        .kioskConfig = parts.kioskConfig,
        .quitGuard = parts.quitGuard,
        .discovery = AvahiDiscovery::make(),
        .hostName = DeviceIdentity::hostName(),
        .runSystemEventScript = [&](PowerAction action) { parts.powerChain->runSystemEventScript(action); },
        .launchApp = [&](const std::string& bundleID) { parts.launcher->launchApp(bundleID); },
        .wipeUserFolders = [] { return FileWipeManager::wipeUserFolders(); },
        .setBrightness = [](float level) { BrightnessManager::shared().set(level); },
        .terminateApplication = [&] { parts.mainLoop->stop(); },
        .currentWiFiName = [&] { return parts.wiFiMonitor->currentSSID(); },
        .localIP = [] { return WiFiMonitor::getLocalIPAddress(); },
    });
    // Until this line, lines posted by toScreen find no listener and are lost.
    parts.weakListener = parts.listener;
    // Headless, every on-screen line also goes to standard output at once.
    for (const auto& line : parts.listener->log().lines()) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    parts.listener->log().onChange = [](const std::string& line, bool cleared) {
      if (cleared) return;
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    };
    parts.wiFiMonitor->onWiFiChange = [&](std::string name) {
      // The check guards against a change that arrives when no listener is set.
      if (parts.listener) parts.listener->wiFiChanged(name);
    };
    parts.wiFiMonitor->start();
    // The lock is restored only after the listener and the Wi-Fi callback are wired.
    parts.kiosk->restoreLockIfNeeded();
  });

  // The quit guard is told this is a service stop before the loop stops.
  parts.mainLoop->onSignals({SIGINT, SIGTERM}, [&](int signal) {
    // The service manager's stop (or Ctrl-C in a terminal) is not a user's quit: it passes.
    parts.quitGuard.systemIsShuttingDown(QuitOrigin::serviceStop);
    DiagLog::log(std::string("orvessa-student stopping on ") +
                 (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    parts.mainLoop->stop();
  });
  // Blocks until a signal or terminateApplication stops the loop.
  parts.mainLoop->run();

  // Releasing the listener here also expires weakListener before the pipeline and audio it was
  // given are stopped.
  parts.listener.reset();
  parts.videoPipeline->stop();
  parts.audio->stop();
  // The diagnostic log is flushed before the worker pool shuts down and the process exits.
  DiagLog::flush();
  // No worker may still be tearing down a link (and its TLS context) while the process's exit
  // handlers clean up OpenSSL.
  WorkerPool::shared().shutdown();
  return 0;
}

}  // namespace orvessa

/*
 * Builds a complete student node for the window tests: a classroom context, kiosk, video pipeline,
 * command listener and local node view, all on the manual scheduler with fake network, multicast
 * and preferences in memory. The constructor wires them in dependency order and bundles the
 * window-facing pieces into `context`, which the tests hand to the window. The helpers inject
 * teacher links, teacher commands and decoded pictures, and each one ends in `settle()`, so a test
 * can check the UI on the very next line. The destructor takes the graph down in reverse order and
 * puts back a neutral classroom context.
 */
#include "ui/StudioFixture.h"

#include <cstdlib>

#include "node/NodeWiring.h"
#include "node/SoundlessAudioOutput.h"
#include "playback/BroadcastAudioPlayer.h"
#include "presentation/VideoImage.h"
#include "runtime/SystemClock.h"
#include "system/LoginStartManager.h"
#include "system/UpdateChecker.h"

namespace orvessa::test {

// `argc` and `argv` are static because QApplication keeps referring to them for its whole life.
// The platform variable must be set before the one application is constructed, and later calls
// reuse that application.
QApplication& offscreenApplication() {
  static int argc = 1;
  static char name[] = "orvessa-ui-test";
  static char* argv[] = {name, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Never destroyed: at exit Qt's own statics may already be gone before a static application's
  // destructor would run.
  static auto* application = new QApplication(argc, argv);
  return *application;
}

AlertResponse ScriptedAlerts::runModal(const Alert& alert) {
  shown.push_back(alert);
  // With no scripted answer, the alert returns the index of its last button (cancel in two-button
  // prompts), or 0 when there are no buttons, so `size() - 1` is never taken on an empty list.
  if (answers.empty()) return AlertResponse{alert.buttons.empty() ? 0 : alert.buttons.size() - 1, {}};
  AlertResponse answer = answers.front();
  answers.pop_front();
  return answer;
}

StudioFixture::StudioFixture(const UpdaterFactory& makeUpdater,
                             std::optional<std::string> soundDeviceError) {
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  // Installs a context bound to the fixture's preferences and manual clock. The destructor
  // replaces it before those members are destroyed.
  ClassroomContext::install(std::make_shared<ClassroomContext>(
      std::vector<std::string>{"orvessa-student"}, preferences, scheduler.clock()));
  kiosk = KioskModeController::create({mainQueue, kioskConfig, windowSystem, interceptor, systemActions, frameDelivery});
  pipeline = StudentVideoPipeline::create(scheduler, preferences);
  // The pipeline draws into the same frame delivery that `deliverPicture` feeds and the window
  // reads.
  pipeline->showPicturesOn(frameDelivery);
  // Port 0 and fake receivers keep the listener off real sockets. The audio player gets the
  // soundless output when a device error is given, and SDL otherwise.
  listener = NodeWiring::start(NodeWiring::Services{
      .mainQueue = mainQueue,
      .queues = scheduler,
      .network = network,
      .probeReceiver = std::make_shared<FakeMulticastReceiver>(),
      .multicastAudioReceiver = std::make_shared<FakeMulticastReceiver>(),
      .receiverQueue = scheduler.makeQueue("receivers"),
      .arguments = {"orvessa-student", "--port", "0", "--student-name", "Lab-07"},
      .preferences = preferences,
      .kiosk = kiosk,
      .videoPipeline = pipeline,
      .frameDelivery = frameDelivery,
      .audio = std::make_shared<BroadcastAudioPlayer>(
          soundDeviceError ? std::unique_ptr<AudioOutput>(std::make_unique<SoundlessAudioOutput>(
                                 scheduler.makeQueue("audio output"), *soundDeviceError))
                           : std::make_unique<Sdl2AudioOutput>(),
          scheduler.clock()),
      .systemActions = systemActions,
      .kioskConfig = kioskConfig,
      .quitGuard = quitGuard,
      .discovery = nullptr,
      .hostName = "host",
      .terminateApplication = [] {},
      .currentWiFiName = [] { return std::string("Classroom"); },
      .localIP = [] { return std::string("10.0.0.7"); },
      .updater = makeUpdater ? makeUpdater(*this) : nullptr,
  });
  // Runs the listener's start-up tasks so it is ready before the node view reads it.
  scheduler.runUntilIdle();
  node = std::make_shared<LocalNodeView>(LocalNodeView::Services{
      .listener = listener,
      .kioskConfig = kioskConfig,
      .preferences = preferences,
      // The real switch: the test program's home is a temporary folder.
      .loginStart = {.isEnabled = [] { return LoginStartManager::isEnabled(); },
                     .enable = []() -> std::optional<std::string> {
                       // An enable failure becomes its description, and success becomes no error.
                       if (auto error = LoginStartManager::enable()) return error->description();
                       return std::nullopt;
                     },
                     .disable = []() -> std::optional<std::string> {
                       LoginStartManager::disable();
                       return std::nullopt;
                     }},
      .passwordCheck = passwordCheck,
      .log = nullptr,
  });
  context = std::make_unique<StudioContext>(StudioContext{
      .node = node,
      .kiosk = kiosk,
      .frameDelivery = frameDelivery,
      .appState = appState,
      .interceptor = interceptor,
      .settingsGate = settingsGate,
      .inputGrabAvailable = false,
  });
}

// Drops the window-facing objects first and then the listener and kiosk. It then runs whatever
// their teardown queued and installs a context on the system clock. The derived fixture's window
// is already gone by then, since derived members are destroyed before the base destructor runs.
StudioFixture::~StudioFixture() {
  context.reset();
  node.reset();
  listener.reset();
  kiosk.reset();
  scheduler.runUntilIdle();
  ClassroomContext::install(std::make_shared<ClassroomContext>(
      std::vector<std::string>{"node"}, nullptr, SystemClock::shared()));
}

// The link is accepted and then made ready, and only after settling are the connection labels
// updated.
std::shared_ptr<FakePeerLink> StudioFixture::connectTeacher() {
  auto link = std::make_shared<FakePeerLink>();
  listener->acceptPeerLink(link);
  link->becomeReady();
  settle();
  return link;
}

void StudioFixture::receive(const FakePeerLink& link, CommandType type,
                            std::optional<std::string> payload) {
  // Every command comes from the same sender id and name, so several links still act as one
  // teacher account.
  link.receive(CommandMessage(type, "teacher-1", "Teacher", std::move(payload)));
  settle();
}

void StudioFixture::deliverPicture(int width, int height, std::uint8_t red, std::uint8_t green,
                                   std::uint8_t blue) {
  // Writes 4 bytes per pixel in blue, green, red, alpha order. For example, (250, 20, 20) becomes
  // the bytes 20, 20, 250, 255, and every pixel is opaque.
  auto image = VideoImage::allocate(width, height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = image->row(y);
    for (int x = 0; x < width; ++x) {
      row[4 * x] = blue;
      row[4 * x + 1] = green;
      row[4 * x + 2] = red;
      row[4 * x + 3] = 255;
    }
  }
  frameDelivery->deliverDecodedImage(std::move(image), std::nullopt);
  settle();
}

// Runs the scheduler again after Qt's events, so tasks queued by event handlers also finish before
// the test checks anything.
void StudioFixture::settle() {
  scheduler.runUntilIdle();
  QCoreApplication::processEvents();
  scheduler.runUntilIdle();
}

}  // namespace orvessa::test

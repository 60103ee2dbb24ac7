/*
 * Builds a student listener on a manual scheduler for tests. It uses fake peer links, fake
 * multicast receivers for probes and audio, a headless window, input and alert system, and an
 * in-memory preference store. Timed rules are checked by advancing the scheduler's clock. SetUp
 * calls prepare, which sets the dummy SDL audio driver and creates the kiosk controller, then
 * calls startListener. A test may call startListener again with other arguments, or after setting
 * `media`, `soundDeviceError` or `discovery`. The helpers drain the scheduler after each step, so
 * assertions see settled state.
 */
#pragma once

// The listener on the manual scheduler: links a test drives by hand stand for the teachers, so
// every rule with a delay is proven by moving the clock, not by waiting.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakeMulticastReceiver.h"
#include "FakePeerLink.h"
#include "FakePeerNetwork.h"
#include "SoundlessAudioOutput.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "guard/QuitGuard.h"
#include "net/ServiceDiscovery.h"
#include "node/BroadcastMedia.h"
#include "node/CommandListener.h"
#include "node/NodeWiring.h"
#include "platform/headless/HeadlessAlertPresenter.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "platform/linux/Sdl2AudioOutput.h"
#include "playback/BroadcastAudioPlayer.h"
#include "playback/StudentVideoPipeline.h"
#include "presentation/BroadcastFrameDelivery.h"
#include "runtime/ManualScheduler.h"
#include "support/MemoryPreferenceStore.h"
#include "support/RecordingSystemActions.h"

namespace orvessa::test {

// Every message built here carries the fixed sender ID and name of one teacher; only the type and
// the optional payload vary.
inline CommandMessage teacher(CommandType type, std::optional<std::string> payload = std::nullopt) {
  return CommandMessage(type, "teacher-1", "Teacher", std::move(payload));
}

struct CommandListenerTest : ::testing::Test {
  ManualScheduler scheduler;
  // The main queue is shared by the kiosk controller, the input interceptor and frame delivery, so
  // their work runs only when the scheduler is drained or advanced.
  std::shared_ptr<SerialQueue> mainQueue = scheduler.makeQueue("main");
  std::shared_ptr<FakePeerNetwork> network = std::make_shared<FakePeerNetwork>();
  std::shared_ptr<FakeMulticastReceiver> probePort = std::make_shared<FakeMulticastReceiver>();
  std::shared_ptr<FakeMulticastReceiver> audioPort = std::make_shared<FakeMulticastReceiver>();
  std::shared_ptr<MemoryPreferenceStore> preferences = std::make_shared<MemoryPreferenceStore>();
  // Members are initialised in declaration order, so the preference store exists before the kiosk
  // configuration that refers to it.
  KioskConfig kioskConfig{*preferences};
  HeadlessAlertPresenter alerts;
  // Declared after `alerts` so that the guard is given an alert presenter that already exists.
  QuitGuard quitGuard{alerts};
  // A single 1280×800 screen at the origin.
  HeadlessWindowSystem windowSystem{{Screen{"main", {0, 0, 1280, 800}}}};
  HeadlessInputInterceptor interceptor{mainQueue};
  RecordingSystemActions systemActions;
  std::shared_ptr<BroadcastFrameDelivery> frameDelivery = BroadcastFrameDelivery::create(mainQueue);
  std::shared_ptr<KioskModeController> kiosk;
  std::shared_ptr<StudentVideoPipeline> pipeline;
  std::shared_ptr<CommandListener> listener;
  // DNS-SD for the advertisers; none: they serve unannounced.
  std::shared_ptr<ServiceDiscovery> discovery;
  // Set: the computer has no sound device, and starting one fails with this text.
  std::optional<std::string> soundDeviceError;
  // Set: the broadcast goes there, and the listener has no pipeline or player of its own (the
  // service's way).
  std::shared_ptr<BroadcastMedia> media;

  // Set by the `terminateApplication` callback passed to the listener, so a test can see that the
  // node asked to quit.
  bool terminated = false;

  void SetUp() override {
    prepare();
    startListener({"orvessa-student", "--port", "0", "--student-name", "Lab-02"});
  }
  void prepare() {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    kiosk = KioskModeController::create({mainQueue, kioskConfig, windowSystem, interceptor, systemActions, frameDelivery});
  }

  // Replaces the listener with one started with `arguments`.
  void startListener(std::vector<std::string> arguments) {
    // The old listener is released and the scheduler drained first, so work it left queued runs
    // before a new listener and pipeline are wired.
    listener.reset();
    scheduler.runUntilIdle();
    // A fresh video pipeline is made each time over the same preferences, and its pictures go to
    // the fixture's frame delivery.
    pipeline = StudentVideoPipeline::create(scheduler, preferences);
    pipeline->showPicturesOn(frameDelivery);
    // With `media` set, the listener gets neither this pipeline nor an audio player. Otherwise the
    // player uses a soundless output that fails with `soundDeviceError`, or SDL output when no
    // error is set. Host name, Wi-Fi name and local IP are fixed values.
    listener = NodeWiring::start(NodeWiring::Services{
        .mainQueue = mainQueue,
        .queues = scheduler,
        .network = network,
        .probeReceiver = probePort,
        .multicastAudioReceiver = audioPort,
        .receiverQueue = scheduler.makeQueue("receivers"),
        .arguments = std::move(arguments),
        .preferences = preferences,
        .kiosk = kiosk,
        .videoPipeline = media ? nullptr : pipeline,
        .frameDelivery = frameDelivery,
        .audio = media ? nullptr
                       : std::make_shared<BroadcastAudioPlayer>(
                             soundDeviceError
                                 ? std::unique_ptr<AudioOutput>(std::make_unique<SoundlessAudioOutput>(
                                       scheduler.makeQueue("audio output"), *soundDeviceError))
                                 : std::make_unique<Sdl2AudioOutput>(),
                             scheduler.clock()),
        .systemActions = systemActions,
        .kioskConfig = kioskConfig,
        .quitGuard = quitGuard,
        .discovery = discovery,
        .hostName = "host",
        .terminateApplication = [this] { terminated = true; },
        .currentWiFiName = [] { return std::string("Classroom"); },
        .localIP = [] { return std::string("10.0.0.7"); },
        .media = media,
    });
    // Drained so that start-up work has finished before the test acts.
    scheduler.runUntilIdle();
  }

  // The listener and kiosk are released before the last drain, so work queued while they shut down
  // still runs inside the test.
  void TearDown() override {
    listener.reset();
    kiosk.reset();
    scheduler.runUntilIdle();
  }

  // Accepts a new fake link, marks it ready and drains, so the listener has handled the connection
  // by the time the link is returned for `receive`.
  std::shared_ptr<FakePeerLink> connectTeacher() {
    auto link = std::make_shared<FakePeerLink>();
    listener->acceptPeerLink(link);
    link->becomeReady();
    scheduler.runUntilIdle();
    return link;
  }
  void receive(const FakePeerLink& link, const CommandMessage& message) {
    link.receive(message);
    scheduler.runUntilIdle();
  }
  // Matches whole log lines only; a line that merely contains `line` does not count.
  bool logged(const std::string& line) const {
    const auto& lines = listener->log().lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};


}  // namespace orvessa::test

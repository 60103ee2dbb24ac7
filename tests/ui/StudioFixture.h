#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/ClassroomContext.h"
#include "control/CommandMessage.h"
#include "guard/Alert.h"
#include "guard/AlertPresenter.h"
#include "guard/AlertResponse.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "guard/ProtectedSettingGate.h"
#include "guard/QuitGuard.h"
#include "node/CommandListener.h"
#include "guard/AdminPasswordCheck.h"
#include "node/LocalNodeView.h"
#include "node/FakeMulticastReceiver.h"
#include "node/FakePeerNetwork.h"
#include "platform/headless/HeadlessInputInterceptor.h"
#include "platform/headless/HeadlessWindowSystem.h"
#include "platform/linux/Sdl2AudioOutput.h"
#include "playback/BroadcastAudioPlayer.h"
#include "playback/StudentVideoPipeline.h"
#include "runtime/ManualScheduler.h"
#include "support/MemoryPreferenceStore.h"
#include "presentation/BroadcastFrameDelivery.h"
#include "support/RecordingSystemActions.h"
#include "ui/OrvessaAppState.h"
#include "ui/StudioContext.h"

namespace orvessa {
class UpdateChecker;
}

namespace orvessa::test {

// Qt's offscreen platform: widgets are made, laid out and painted with no display.
QApplication& offscreenApplication();

// Alerts answered as a person would, in order; with no answer left, a cancel. Records each.
class ScriptedAlerts final : public AlertPresenter {
 public:
  AlertResponse runModal(const Alert& alert) override;
  std::vector<Alert> shown;
  std::deque<AlertResponse> answers;
};

// A listener on the manual scheduler with teachers the test connects by hand, the preferences in
// memory and a classroom context of its own: what the main window and the tray menu show.
class StudioFixture : public ::testing::Test {
 protected:
  // Builds the listener's updater once the main queue and the preferences exist; none: the
  // listener has no update hooks.
  using UpdaterFactory = std::function<std::shared_ptr<UpdateChecker>(StudioFixture&)>;

  // With `soundDeviceError`, the computer has no sound device and starting one fails so.
  explicit StudioFixture(const UpdaterFactory& makeUpdater = {},
                         std::optional<std::string> soundDeviceError = std::nullopt);
  ~StudioFixture() override;

  std::shared_ptr<FakePeerLink> connectTeacher();
  void receive(const FakePeerLink& link, CommandType type,
               std::optional<std::string> payload = std::nullopt);
  // A decoded picture of one colour, handed to the frame delivery as the decoder would.
  void deliverPicture(int width, int height, std::uint8_t red, std::uint8_t green,
                      std::uint8_t blue);
  // Runs the main queue's due tasks and Qt's pending events.
  void settle();

  QApplication& application = offscreenApplication();
  ManualScheduler scheduler;
  std::shared_ptr<SerialQueue> mainQueue = scheduler.makeQueue("main");
  std::shared_ptr<FakePeerNetwork> network = std::make_shared<FakePeerNetwork>();
  std::shared_ptr<MemoryPreferenceStore> preferences = std::make_shared<MemoryPreferenceStore>();
  KioskConfig kioskConfig{*preferences};
  AdminPasswordCheck passwordCheck{kioskConfig, scheduler.clock()};
  ScriptedAlerts alerts;
  QuitGuard quitGuard{alerts};
  ProtectedSettingGate settingsGate{alerts};
  HeadlessWindowSystem windowSystem{{Screen{"main", {0, 0, 1280, 800}}}};
  HeadlessInputInterceptor interceptor{mainQueue};
  RecordingSystemActions systemActions;
  std::shared_ptr<BroadcastFrameDelivery> frameDelivery = BroadcastFrameDelivery::create(mainQueue);
  std::shared_ptr<KioskModeController> kiosk;
  std::shared_ptr<StudentVideoPipeline> pipeline;
  std::shared_ptr<CommandListener> listener;
  // What the window reads: the listener and this process's settings.
  std::shared_ptr<LocalNodeView> node;
  OrvessaAppState appState;
  std::unique_ptr<StudioContext> context;
};

}  // namespace orvessa::test

#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "guard/Alert.h"
#include "playback/VideoDecoding.h"

namespace orvessa {

class AdminPasswordCheck;
class AlertPresenter;
class BroadcastMedia;
class BroadcastFrameDelivery;
class CommandListener;
class DisplayLayer;
class InputInterceptor;
class KioskConfig;
class KioskModeController;
class MainLoop;
class PreferenceStore;
class QuitGuard;
class SystemActions;
class WindowSystem;

// The student node on this computer's services, built once for both the headless and the
// windowed program: preferences and classroom settings, the kiosk lock, decoding and sound,
// the system actions, the network status and the listener with its links. The program brings
// its main loop and what the node shows on (window system, input interceptor, alerts, the
// broadcast's display layer). Main queue only.
class StudentComposition {
 public:
  struct Display {
    WindowSystem& windowSystem;
    InputInterceptor& interceptor;
    // A layer the node registers itself; none where the program's views register their own.
    std::shared_ptr<DisplayLayer> broadcastLayer;
    std::string modeName;  // for the start line of the diagnostic log ("headless", "window")
    // What the lock tells the user when input cannot be blocked; none: the built-in text.
    std::optional<Alert> inputBlockingAlert = std::nullopt;
    // Where the session's actions and the broadcast go when they are not this process's own
    // (the service: to the session agent, which decodes and acts); none: in this process, on
    // the computer's own power chain, launcher, brightness, decoder and sound device.
    SystemActions* systemActions = nullptr;
    std::shared_ptr<BroadcastMedia> media = nullptr;
  };

  // Where the node keeps its files and what it calls itself in the diagnostic log.
  struct Files {
    // Empty: the user's preference file (AppPaths::preferencesFile).
    std::filesystem::path preferences;
    std::string programName = "orvessa-student";
    // The system service's: where a package update is left for the root installer, whose unit
    // then installs it. Empty: a package update goes to the privileged installer (one process).
    std::filesystem::path packageUpdateHandOff = {};
  };

  StudentComposition(std::vector<std::string> arguments, std::shared_ptr<MainLoop> mainLoop,
                     AlertPresenter& alerts);
  StudentComposition(std::vector<std::string> arguments, std::shared_ptr<MainLoop> mainLoop,
                     AlertPresenter& alerts, Files files);
  ~StudentComposition();
  StudentComposition(const StudentComposition&) = delete;
  StudentComposition& operator=(const StudentComposition&) = delete;

  // Builds every part and, once the main loop runs, the listener; a persisted lock is restored
  // then. `onListener` runs on the main queue as soon as the listener exists.
  void start(Display display, std::function<void(CommandListener&)> onListener = nullptr);
  // Tears the node down after the main loop has ended.
  void finish();

  QuitGuard& quitGuard();
  // None until the main loop has run the start-up.
  std::shared_ptr<CommandListener> listener() const;
  // None until `start`.
  std::shared_ptr<KioskModeController> kiosk() const;
  // Where the broadcast's pictures are shown; none until `start`.
  std::shared_ptr<BroadcastFrameDelivery> frameDelivery() const;
  KioskConfig& kioskConfig();
  // Every check of the administrator password a person asks for (settings, quitting), with the
  // pause after wrong ones that they share.
  AdminPasswordCheck& adminPasswordCheck();
  std::shared_ptr<PreferenceStore> preferences() const;
  // How the broadcast's pictures are decoded; none before the first picture.
  VideoDecoding videoDecoding() const;

 private:
  struct Parts;
  std::vector<std::string> arguments_;
  std::string programName_;
  std::filesystem::path packageUpdateHandOff_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace orvessa

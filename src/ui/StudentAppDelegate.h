#pragma once

#include <functional>
#include <memory>

class QMenu;

namespace orvessa {

class MenuBarManager;
class NodeView;
class OrvessaAppState;
class ProtectedSettingGate;
class QuitApproval;
class QuitGuard;

// Answers every quit request of the windowed program: the system's own power-off and log-out,
// and a quit already authorised, pass; any other asks the quit approval (the quit guard's prompt
// in one process, the service for the session agent). Owns the tray menu: built afresh each time
// it opens, its actions aimed at this delegate. Main thread.
class StudentAppDelegate {
 public:
  struct Services {
    QuitGuard& quitGuard;
    // Who lets the person quit; its answer may come later.
    QuitApproval& quitApproval;
    MenuBarManager& menuBar;
    // Ends the event loop; called once a quit has been granted.
    std::function<void()> terminate;
    // Raises the main window above every other and gives it the focus.
    std::function<void()> showMainWindow;
    // Subscribes to the system's power-off notices: true when a power-off, reboot or log-out
    // is on its way, false when it was called off. None: the program gets no such notices.
    std::function<void(std::function<void(bool starting)>)> watchPowerOff;
    // The tray's relay switch asks it first, as the window's does.
    ProtectedSettingGate& settingsGate;
  };

  static constexpr const char* statusIcon = "computer";

  explicit StudentAppDelegate(Services services);
  StudentAppDelegate(const StudentAppDelegate&) = delete;
  StudentAppDelegate& operator=(const StudentAppDelegate&) = delete;

  // Called by the main window when it is first shown: installs the tray menu (once; later calls
  // only replace its builder) and the power-off observer.
  void attach(std::shared_ptr<NodeView> node, OrvessaAppState& appState);
  void applicationDidFinishLaunching();

  // Whether a quit may end the program now without asking anyone: the system's, or authorised.
  bool applicationShouldTerminate();
  // A quit request of the program itself (its window's close box, Ctrl+Q, the tray's Quit):
  // ends the program when the quit guard or the approval allows it. True when it has ended by
  // the time this returns; an approval that answers later ends it then.
  bool requestTermination();

  // The tray menu's contents now; empty once the node is gone.
  void buildStatusMenu(QMenu& menu);
  void mbShowMainWindow();
  void mbOpenAdvanced();
  // Switches between student and relay, keeping the dual-display choice.
  void mbToggleRelayMode();
  void mbQuit();

 private:
  void installPowerOffObserver();

  Services services_;
  std::weak_ptr<NodeView> node_;
  OrvessaAppState* appState_ = nullptr;
  bool didInstallPowerOffObserver_ = false;
};

}  // namespace orvessa

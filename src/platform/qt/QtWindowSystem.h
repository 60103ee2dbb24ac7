#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "guard/Alert.h"
#include "guard/WindowSystem.h"

class QWidget;

namespace orvessa {

// The desktop as the kiosk lock sees it, through Qt: its screens (each identified by its Qt
// screen object), one lock window per screen, the screen and activation notices, and alerts.
// Main thread; needs a QApplication.
class QtWindowSystem final : public WindowSystem {
 public:
  // Makes the lock screen for one lock window; the window takes it.
  using LockContentFactory = std::function<QWidget*()>;

  QtWindowSystem(AlertPresenter& alerts, LockContentFactory lockContent);
  ~QtWindowSystem() override;

  void setPresentationOptions(PresentationOptions options) override;
  void bringApplicationForward() override;
  std::vector<Screen> screens() const override;
  std::unique_ptr<LockWindow> createLockWindow(const Screen& screen) override;
  ObserverToken addObserver(WindowEvent event, std::function<void()> handler) override;
  void removeObserver(ObserverToken token) override;
  AlertPresenter& alerts() override { return alerts_; }
  // There is no settings page that grants a grab of keyboard and pointer on Linux: the alert
  // itself says what to do, and this only notes the request in the diagnostic log.
  void openAccessibilitySettings() override;

  PresentationOptions presentationOptions() const { return options_; }

  // What the user is told when the lock cannot take keyboard and pointer: on Linux no
  // permission can be granted, it is the session (Wayland lets no program take them) or another
  // program holding them.
  static Alert inputBlockingAlert();

 private:
  struct Connections;

  AlertPresenter& alerts_;
  LockContentFactory lockContent_;
  PresentationOptions options_;
  ObserverToken nextToken_ = 1;
  std::unique_ptr<Connections> connections_;
};

}  // namespace orvessa

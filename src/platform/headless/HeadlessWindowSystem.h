#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "guard/WindowSystem.h"
#include "platform/headless/HeadlessAlertPresenter.h"

namespace orvessa {

// The window system of a node without a display: it reports the screens it was configured
// with and records what the kiosk lock does to them, so a headless node enters, keeps and
// restores the lock exactly like one with a desktop. Main thread.
class HeadlessWindowSystem final : public WindowSystem {
 public:
  // What became of one lock window.
  struct WindowRecord {
    Screen screen;
    bool visible = false;
    std::size_t frontOrders = 0;
  };

  explicit HeadlessWindowSystem(std::vector<Screen> screens = {});
  ~HeadlessWindowSystem() override;

  void setPresentationOptions(PresentationOptions options) override;
  void bringApplicationForward() override;
  std::vector<Screen> screens() const override { return screens_; }
  NoScreenReason noScreenReason() const override { return noScreenReason_; }
  // Where the screens are someone else's to show (the session agents'), why there are none.
  void setNoScreenReason(NoScreenReason reason) { noScreenReason_ = std::move(reason); }
  std::unique_ptr<LockWindow> createLockWindow(const Screen& screen) override;
  ObserverToken addObserver(WindowEvent event, std::function<void()> handler) override;
  void removeObserver(ObserverToken token) override;
  AlertPresenter& alerts() override { return alertPresenter_ ? *alertPresenter_ : alerts_; }
  void openAccessibilitySettings() override { ++settingsOpened_; }

  // Alerts go to `presenter` from now on instead of being cancelled (a console, a test).
  void setAlertPresenter(AlertPresenter& presenter) { alertPresenter_ = &presenter; }

  // The screen set changes (a display plugged in or out); observers hear of it.
  void setScreens(std::vector<Screen> screens);
  // Another application becomes the active one; observers hear of it.
  void activateAnotherApplication();
  // Another program's window is raised, maybe over a lock window; observers hear of it.
  void raiseAnotherWindow();

  PresentationOptions presentationOptions() const { return presentation_; }
  std::size_t bringForwardCount() const { return bringForwardCount_; }
  // Every lock window ever created, oldest first.
  std::vector<WindowRecord> windows() const;
  // The screens a visible lock window covers now, in creation order.
  std::vector<Screen> coveredScreens() const;
  // The screen of the lock window holding the focus, if one does.
  std::optional<Screen> keyWindowScreen() const;
  std::size_t observerCount() const { return observers_.size(); }
  std::size_t settingsOpened() const { return settingsOpened_; }
  const HeadlessAlertPresenter& headlessAlerts() const { return alerts_; }

 private:
  class Window;
  struct State;

  void notify(WindowEvent event);

  std::vector<Screen> screens_;
  NoScreenReason noScreenReason_;
  PresentationOptions presentation_;
  std::size_t bringForwardCount_ = 0;
  std::size_t settingsOpened_ = 0;
  // Shared with the windows, which may outlive this object in a careless owner's hands.
  std::shared_ptr<State> state_;
  std::map<ObserverToken, std::pair<WindowEvent, std::function<void()>>> observers_;
  ObserverToken nextToken_ = 1;
  HeadlessAlertPresenter alerts_;
  AlertPresenter* alertPresenter_ = nullptr;
};

}  // namespace orvessa

#pragma once

#include <chrono>
#include <memory>

#include "guard/InputInterceptor.h"
#include "guard/LockModel.h"
#include "guard/LockWindowSet.h"
#include "guard/WindowSystem.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"

namespace orvessa {

// The lock windows of a session agent: the service decides whether the computer is locked, and
// this shows one lock window per screen for as long as the lock model says so. It rebuilds them
// when the screens change, raises them when another program's window comes up or another
// program becomes the active one, and again every second. Where the session has one, its own
// input grab (the X grab) is put on as a second layer below the service's, taken off while the
// unlock window is open, and its hotkey asks the service for the emergency unlock.
//
// Windows appear on the model's change notice itself, so an agent that learns of a lock (a new
// agent of a locked computer) covers the screens within one turn of the main queue.
// Main queue only; every notice and timer holds this object weakly.
class AgentLockScreens : public std::enable_shared_from_this<AgentLockScreens> {
 public:
  static constexpr std::chrono::seconds raiseInterval{1};

  struct Dependencies {
    std::shared_ptr<SerialQueue> mainQueue;
    std::shared_ptr<LockModel> model;
    WindowSystem& windowSystem;
    // The session's own grab; none where the session has none (Wayland, headless).
    InputInterceptor* sessionGrab = nullptr;
  };

  // Follows the model from now on; shows the windows at once if it is locked already.
  static std::shared_ptr<AgentLockScreens> create(Dependencies dependencies);
  ~AgentLockScreens();
  AgentLockScreens(const AgentLockScreens&) = delete;
  AgentLockScreens& operator=(const AgentLockScreens&) = delete;

  bool isShowing() const { return showing_; }
  std::size_t windowCount() const { return windows_.count(); }

 private:
  explicit AgentLockScreens(Dependencies dependencies);

  void follow();
  void cover();
  void uncover();
  void screensChanged();
  void regainFocus();
  void raise();
  void keepGrab();

  std::shared_ptr<SerialQueue> mainQueue_;
  std::shared_ptr<LockModel> model_;
  WindowSystem& windowSystem_;
  InputInterceptor* sessionGrab_;
  LockWindowSet windows_;
  LockModel::ChangeObserverToken observer_ = 0;
  TimerHandle raiseTimer_;
  bool showing_ = false;
};

}  // namespace orvessa

/*
 * Keeps one lock window per screen in step with the shared lock model. `create` wires a weakly
 * held model observer and the session grab's hotkey callback, then calls `follow`. `follow` covers
 * or uncovers when the locked state changes and reasserts the grab while showing. While the
 * windows show, window-system notices and a one-second repeating timer call `raise`, and
 * `keepGrab` releases the session grab whenever the model reports an unlock request. The
 * destructor detaches the observer, timer and hotkey callback before uninstalling the grab.
 */
#include "guard/AgentLockScreens.h"

#include "control/DiagLog.h"

namespace orvessa {

std::shared_ptr<AgentLockScreens> AgentLockScreens::create(Dependencies dependencies) {
  std::shared_ptr<AgentLockScreens> screens(new AgentLockScreens(std::move(dependencies)));
  std::weak_ptr<AgentLockScreens> weak = screens;
  // The capture is weak so the model's observer list does not keep these screens alive, and a
  // notice that arrives after destruction does nothing.
  screens->observer_ = screens->model_->addChangeObserver([weak] {
    if (auto self = weak.lock()) self->follow();
  });
  if (screens->sessionGrab_) {
    auto queue = screens->mainQueue_;
    // The report is posted again to the main queue, so the model is asked for the unlock in a turn
    // of its own and only while these screens still exist.
    screens->sessionGrab_->onEmergencyUnlockRequested = [weak, queue] {
      queue->post([weak] {
        if (auto self = weak.lock()) self->model_->requestEmergencyUnlock();
      });
    };
  }
  screens->follow();
  return screens;
}

AgentLockScreens::AgentLockScreens(Dependencies dependencies)
    : mainQueue_(std::move(dependencies.mainQueue)),
      model_(std::move(dependencies.model)),
      windowSystem_(dependencies.windowSystem),
      sessionGrab_(dependencies.sessionGrab),
      windows_(windowSystem_, mainQueue_) {}

AgentLockScreens::~AgentLockScreens() {
  model_->removeChangeObserver(observer_);
  raiseTimer_.cancel();
  if (sessionGrab_) {
    sessionGrab_->onEmergencyUnlockRequested = nullptr;
    sessionGrab_->uninstall();
  }
}

void AgentLockScreens::follow() {
  // Only a change of state acts here: a repeated notice with the same state leaves the windows
  // alone.
  if (model_->isLocked() && !showing_) cover();
  if (!model_->isLocked() && showing_) uncover();
  if (showing_) keepGrab();
}

void AgentLockScreens::cover() {
  showing_ = true;
  windowSystem_.setPresentationOptions(PresentationOptions::kiosk());
  windows_.show();
  std::weak_ptr<AgentLockScreens> weak = weak_from_this();
  auto onMain = [weak](void (AgentLockScreens::*member)()) -> std::function<void()> {
    return [weak, member] {
      if (auto self = weak.lock()) ((*self).*member)();
    };
  };
  windows_.watch({.screensChanged = onMain(&AgentLockScreens::screensChanged),
                  .resignedActive = onMain(&AgentLockScreens::regainFocus),
                  .restacked = onMain(&AgentLockScreens::raise)});
  raiseTimer_ = mainQueue_->postRepeating(raiseInterval, onMain(&AgentLockScreens::raise));
  DiagLog::log("學生服務回報鎖定：已在 " + std::to_string(windows_.count()) + " 個螢幕顯示鎖定畫面");
}

void AgentLockScreens::uncover() {
  showing_ = false;
  raiseTimer_.cancel();
  // The handle is reset to an empty one so that a later cover starts with no timer.
  raiseTimer_ = TimerHandle();
  windows_.stopWatching();
  if (sessionGrab_) sessionGrab_->uninstall();
  windows_.hide();
  windowSystem_.setPresentationOptions(PresentationOptions::none());
  DiagLog::log("學生服務回報解除鎖定：鎖定畫面已移除");
}

void AgentLockScreens::screensChanged() {
  // During the unlock window the person is typing into one of them: left as they are.
  if (showing_ && !model_->unlockRequested()) windows_.show();
}

void AgentLockScreens::regainFocus() {
  if (!showing_) return;
  windowSystem_.bringApplicationForward();
  raise();
}

void AgentLockScreens::raise() {
  if (!showing_) return;
  windows_.raise();
  keepGrab();
}

void AgentLockScreens::keepGrab() {
  if (!sessionGrab_) return;
  // The unlock window releases input on purpose, so the password can be typed.
  if (model_->unlockRequested()) {
    sessionGrab_->uninstall();
  } else if (!sessionGrab_->isActive()) {
    // A grab another program holds just now is tried again at the next raise; the service's
    // block stands meanwhile.
    sessionGrab_->install();
  }
}

}  // namespace orvessa

/*
 * Simulates the windowing layer in memory. Each created lock window gets a WindowRecord, and its
 * Window handle changes that record and the key-window pointer through a State it co-owns with the
 * system. Query methods read those records back, while setScreens, activateAnotherApplication and
 * raiseAnotherWindow fire the matching WindowEvent to registered observers.
 */
#include "platform/headless/HeadlessWindowSystem.h"

namespace orvessa {

// Shared by the system and every Window it hands out; keyWindow is null when no visible lock
// window holds focus.
struct HeadlessWindowSystem::State {
  std::vector<std::shared_ptr<WindowRecord>> windows;
  std::shared_ptr<WindowRecord> keyWindow;
};

class HeadlessWindowSystem::Window final : public LockWindow {
 public:
  Window(std::shared_ptr<State> state, std::shared_ptr<WindowRecord> record)
      : state_(std::move(state)), record_(std::move(record)) {}
  // A window that goes away is off the screen.
  ~Window() override { orderOut(); }

  void makeKeyAndOrderFront() override {
    record_->visible = true;
    makeKey();
    ++record_->frontOrders;
  }
  void makeKey() override {
    // Only a visible window takes focus; a hidden one leaves the current key window as it is.
    if (record_->visible) state_->keyWindow = record_;
  }
  void orderFrontRegardless() override {
    record_->visible = true;
    ++record_->frontOrders;
  }
  void orderOut() override {
    record_->visible = false;
    // Hiding the key window clears focus rather than passing it to another window.
    if (state_->keyWindow == record_) state_->keyWindow.reset();
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<WindowRecord> record_;
};

HeadlessWindowSystem::HeadlessWindowSystem(std::vector<Screen> screens)
    : screens_(std::move(screens)), state_(std::make_shared<State>()) {}

HeadlessWindowSystem::~HeadlessWindowSystem() = default;

void HeadlessWindowSystem::setPresentationOptions(PresentationOptions options) {
  presentation_ = options;
}

void HeadlessWindowSystem::bringApplicationForward() { ++bringForwardCount_; }

std::unique_ptr<LockWindow> HeadlessWindowSystem::createLockWindow(const Screen& screen) {
  // Records start hidden with zero front orders; a window shows only once it is ordered front.
  auto record = std::make_shared<WindowRecord>(WindowRecord{.screen = screen});
  state_->windows.push_back(record);
  return std::make_unique<Window>(state_, record);
}

WindowSystem::ObserverToken HeadlessWindowSystem::addObserver(WindowEvent event,
                                                              std::function<void()> handler) {
  // Tokens count up from 1, so a removed token is not handed out again.
  const ObserverToken token = nextToken_++;
  observers_.emplace(token, std::make_pair(event, std::move(handler)));
  return token;
}

void HeadlessWindowSystem::removeObserver(ObserverToken token) { observers_.erase(token); }

void HeadlessWindowSystem::setScreens(std::vector<Screen> screens) {
  screens_ = std::move(screens);
  notify(WindowEvent::screenParametersChanged);
}

void HeadlessWindowSystem::activateAnotherApplication() {
  notify(WindowEvent::applicationResignedActive);
}

void HeadlessWindowSystem::raiseAnotherWindow() { notify(WindowEvent::windowsRestacked); }

std::vector<HeadlessWindowSystem::WindowRecord> HeadlessWindowSystem::windows() const {
  std::vector<WindowRecord> records;
  // Copies the records, so callers get a snapshot that later window calls do not change.
  for (const auto& record : state_->windows) records.push_back(*record);
  return records;
}

std::vector<Screen> HeadlessWindowSystem::coveredScreens() const {
  std::vector<Screen> covered;
  for (const auto& record : state_->windows) {
    if (record->visible) covered.push_back(record->screen);
  }
  return covered;
}

std::optional<Screen> HeadlessWindowSystem::keyWindowScreen() const {
  if (!state_->keyWindow) return std::nullopt;
  return state_->keyWindow->screen;
}

void HeadlessWindowSystem::notify(WindowEvent event) {
  // Handlers may add or remove observers; call a copy.
  std::vector<std::function<void()>> handlers;
  for (const auto& [token, entry] : observers_) {
    if (entry.first == event) handlers.push_back(entry.second);
  }
  for (const auto& handler : handlers) handler();
}

}  // namespace orvessa

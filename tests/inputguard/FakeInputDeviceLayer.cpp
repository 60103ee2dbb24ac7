/*
 * Keeps fake input devices in memory, keyed by path under one mutex shared with every opened
 * device. add creates a Node whose nonblocking pipe serves as the device's pollable fd, and bumps
 * an eventfd so a poller learns the list changed. press queues a key and writes a byte to wake the
 * reader. unplug marks the node, wakes it and drops it from the map, while open devices keep their
 * shared Node. A FakeDevice drains the pipe and the queued keys on read, and clears open and
 * grabbed when destroyed. The capability factories fill bitsets with Linux input event codes.
 */
#include "inputguard/FakeInputDeviceLayer.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>

namespace orvessa::test {

// Owned jointly by the map and by every FakeDevice opened on it, so it outlives unplug. wake[0] is
// polled and read; wake[1] is written by press and unplug.
struct FakeInputDeviceLayer::Node {
  std::string path;
  std::string name;
  std::string seat;
  InputCapabilities capabilities;
  // Zero lets grabs succeed; any other value is the errno that setGrabbed(true) returns.
  int grabError = 0;
  bool grabbed = false;
  bool open = false;
  bool unplugged = false;
  std::deque<InputDevice::KeyEvent> keys;
  int wake[2] = {-1, -1};
  ~Node() {
    ::close(wake[0]);
    ::close(wake[1]);
  }
};

namespace {

class FakeDevice : public InputDevice {
 public:
  // The mutex is held through a shared_ptr, so a device can still lock it if it outlives the
  // layer.
  FakeDevice(std::shared_ptr<std::mutex> mutex, std::shared_ptr<FakeInputDeviceLayer::Node> node)
      : mutex_(std::move(mutex)), node_(std::move(node)) {}
  // Closing a device ends its grab, as closing a kernel device does.
  ~FakeDevice() override {
    std::lock_guard lock(*mutex_);
    node_->open = false;
    node_->grabbed = false;
  }
  const std::string& path() const override { return node_->path; }
  const std::string& name() const override { return node_->name; }
  const InputCapabilities& capabilities() const override { return node_->capabilities; }
  int setGrabbed(bool grabbed) override {
    std::lock_guard lock(*mutex_);
    // Only grabbing can fail; a release always succeeds and clears grabbed.
    if (grabbed && node_->grabError != 0) return node_->grabError;
    node_->grabbed = grabbed;
    return 0;
  }
  // The pipe's read end, readable after a press or an unplug.
  int fd() const override { return node_->wake[0]; }
  bool readKeys(std::vector<KeyEvent>& keys) override {
    std::lock_guard lock(*mutex_);
    char drained[64];
    // The read end is nonblocking, so read returns -1 once the pipe is empty and the loop ends
    // instead of blocking.
    while (::read(node_->wake[0], drained, sizeof drained) > 0) {
    }
    keys.insert(keys.end(), node_->keys.begin(), node_->keys.end());
    node_->keys.clear();
    // Keys still queued are delivered before false reports the unplug, so none are lost.
    return !node_->unplugged;
  }

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::shared_ptr<FakeInputDeviceLayer::Node> node_;
};

// Sets the given event types only; the caller adds keys, axes and properties.
InputCapabilities withEvents(std::initializer_list<int> events) {
  InputCapabilities c;
  for (int event : events) c.events.set(event);
  return c;
}

}  // namespace

InputCapabilities FakeInputDeviceLayer::keyboard() {
  auto c = withEvents({EV_SYN, EV_KEY, EV_MSC, EV_LED, EV_REP});
  for (int key = KEY_ESC; key <= KEY_MICMUTE; ++key) c.keys.set(key);  // a power key among them
  return c;
}

InputCapabilities FakeInputDeviceLayer::mouse() {
  auto c = withEvents({EV_SYN, EV_KEY, EV_REL});
  for (int key : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}) c.keys.set(key);
  for (int axis : {REL_X, REL_Y, REL_WHEEL}) c.relative.set(axis);
  return c;
}

InputCapabilities FakeInputDeviceLayer::touchpad() {
  auto c = withEvents({EV_SYN, EV_KEY, EV_ABS});
  for (int key : {BTN_LEFT, BTN_TOOL_FINGER, BTN_TOUCH, BTN_TOOL_DOUBLETAP}) c.keys.set(key);
  for (int axis : {ABS_X, ABS_Y, ABS_MT_POSITION_X, ABS_MT_POSITION_Y}) c.absolute.set(axis);
  // Touchpad and touchscreen have the same axes; INPUT_PROP_POINTER here and INPUT_PROP_DIRECT
  // there tell them apart.
  c.properties.set(INPUT_PROP_POINTER);
  return c;
}

InputCapabilities FakeInputDeviceLayer::touchscreen() {
  auto c = withEvents({EV_SYN, EV_KEY, EV_ABS});
  c.keys.set(BTN_TOUCH);
  for (int axis : {ABS_X, ABS_Y, ABS_MT_POSITION_X, ABS_MT_POSITION_Y}) c.absolute.set(axis);
  c.properties.set(INPUT_PROP_DIRECT);
  return c;
}

InputCapabilities FakeInputDeviceLayer::tablet() {
  auto c = withEvents({EV_SYN, EV_KEY, EV_ABS});
  for (int key : {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS}) c.keys.set(key);
  for (int axis : {ABS_X, ABS_Y, ABS_PRESSURE}) c.absolute.set(axis);
  return c;
}

InputCapabilities FakeInputDeviceLayer::powerButton() {
  auto c = withEvents({EV_SYN, EV_KEY});
  c.keys.set(KEY_POWER);
  return c;
}

InputCapabilities FakeInputDeviceLayer::lidSwitch() {
  auto c = withEvents({EV_SYN, EV_SW});
  c.switches.set(SW_LID);
  return c;
}

FakeInputDeviceLayer::FakeInputDeviceLayer()
    : mutex_(std::make_shared<std::mutex>()), change_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

FakeInputDeviceLayer::~FakeInputDeviceLayer() { ::close(change_); }

void FakeInputDeviceLayer::add(const std::string& path, const std::string& name,
                               const InputCapabilities& capabilities, const std::string& seat) {
  // An add to a path already present replaces the map's node; devices opened on the old one keep
  // it.
  auto node = std::make_shared<Node>();
  node->path = path;
  node->name = name;
  node->seat = seat;
  node->capabilities = capabilities;
  (void)!::pipe2(node->wake, O_NONBLOCK | O_CLOEXEC);
  {
    std::lock_guard lock(*mutex_);
    nodes_[path] = node;
  }
  const std::uint64_t one = 1;
  (void)!::write(change_, &one, sizeof one);
}

void FakeInputDeviceLayer::unplug(const std::string& path) {
  std::lock_guard lock(*mutex_);
  // at throws std::out_of_range for a path never added or already unplugged.
  const auto node = nodes_.at(path);
  node->unplugged = true;
  node->grabbed = false;
  (void)!::write(node->wake[1], "u", 1);
  nodes_.erase(path);
}

void FakeInputDeviceLayer::refuseGrab(const std::string& path, int error) {
  std::lock_guard lock(*mutex_);
  // Only later grabs are affected; a grab already held stays held.
  nodes_.at(path)->grabError = error;
}

void FakeInputDeviceLayer::press(const std::string& path, unsigned short code, int value) {
  std::lock_guard lock(*mutex_);
  const auto& node = nodes_.at(path);
  // The value is the evdev key value, 1 for a press as the tests use it.
  node->keys.push_back({code, value});
  (void)!::write(node->wake[1], "k", 1);
}

bool FakeInputDeviceLayer::isGrabbed(const std::string& path) const {
  std::lock_guard lock(*mutex_);
  // Throws for an unplugged path, since unplug erases it.
  return nodes_.at(path)->grabbed;
}

bool FakeInputDeviceLayer::isOpen(const std::string& path) const {
  std::lock_guard lock(*mutex_);
  return nodes_.at(path)->open;
}

std::vector<std::string> FakeInputDeviceLayer::list() {
  std::lock_guard lock(*mutex_);
  std::vector<std::string> paths;
  // std::map iterates in key order, so paths come back sorted.
  for (const auto& [path, node] : nodes_) paths.push_back(path);
  return paths;
}

std::unique_ptr<InputDevice> FakeInputDeviceLayer::open(const std::string& path, int& error) {
  std::lock_guard lock(*mutex_);
  const auto found = nodes_.find(path);
  // An unknown path returns null with ENOENT in error.
  if (found == nodes_.end()) {
    error = ENOENT;
    return nullptr;
  }
  // Every open sets the shared flag, and any device closing clears it for all.
  found->second->open = true;
  return std::make_unique<FakeDevice>(mutex_, found->second);
}

std::string FakeInputDeviceLayer::seatOf(const std::string& path) {
  std::lock_guard lock(*mutex_);
  const auto found = nodes_.find(path);
  // An unknown path gets defaultSeat rather than an error.
  return found == nodes_.end() ? std::string(defaultSeat) : found->second->seat;
}

void FakeInputDeviceLayer::drainChanges() {
  std::uint64_t count = 0;
  (void)!::read(change_, &count, sizeof count);
}

}  // namespace orvessa::test

#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "inputguard/InputDeviceLayer.h"

namespace orvessa::test {

// Input devices in memory, for the guard's decisions. Each device has a pipe the guard polls,
// written when a key is pressed; a device's grab ends when the guard closes it, as the kernel's
// does. Thread-safe, so a guard may run on a thread of its own.
class FakeInputDeviceLayer : public InputDeviceLayer {
 public:
  // What each kind of device says it sends, as the kernel would report it.
  static InputCapabilities keyboard();
  static InputCapabilities mouse();
  static InputCapabilities touchpad();
  static InputCapabilities touchscreen();
  static InputCapabilities tablet();
  static InputCapabilities powerButton();
  static InputCapabilities lidSwitch();

  FakeInputDeviceLayer();
  ~FakeInputDeviceLayer() override;

  void add(const std::string& path, const std::string& name, const InputCapabilities& capabilities,
           const std::string& seat = defaultSeat);
  void unplug(const std::string& path);
  // The errno the device's next grabs fail with (EBUSY: another program holds it).
  void refuseGrab(const std::string& path, int error);
  void press(const std::string& path, unsigned short code, int value);
  bool isGrabbed(const std::string& path) const;
  bool isOpen(const std::string& path) const;

  std::vector<std::string> list() override;
  std::unique_ptr<InputDevice> open(const std::string& path, int& error) override;
  std::string seatOf(const std::string& path) override;
  int changeFd() const override { return change_; }
  void drainChanges() override;

  struct Node;

 private:
  mutable std::shared_ptr<std::mutex> mutex_;
  std::map<std::string, std::shared_ptr<Node>> nodes_;
  int change_ = -1;
};

}  // namespace orvessa::test

#pragma once

#include <string>

#include "inputguard/InputDeviceLayer.h"

namespace orvessa {

// The kernel's input devices: /dev/input/event*, classified by what EVIOCGBIT says they send,
// grabbed with EVIOCGRAB. New devices are noticed with inotify on the folder, which works on
// devtmpfs alone (no udev daemon needed, as in a virtual machine's initramfs).
class EvdevDeviceLayer : public InputDeviceLayer {
 public:
  explicit EvdevDeviceLayer(std::string folder = "/dev/input");
  ~EvdevDeviceLayer() override;
  EvdevDeviceLayer(const EvdevDeviceLayer&) = delete;
  EvdevDeviceLayer& operator=(const EvdevDeviceLayer&) = delete;

  std::vector<std::string> list() override;
  std::unique_ptr<InputDevice> open(const std::string& path, int& error) override;
  int changeFd() const override { return watch_; }
  void drainChanges() override;

 private:
  std::string folder_;
  int watch_ = -1;
};

}  // namespace orvessa

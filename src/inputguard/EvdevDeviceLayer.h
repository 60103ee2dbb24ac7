#pragma once

#include <string>

#include "inputguard/InputDeviceLayer.h"

namespace orvessa {

// The kernel's input devices: /dev/input/event*, classified by what EVIOCGBIT says they send,
// grabbed with EVIOCGRAB. New devices are noticed with inotify on the folder, which works on
// devtmpfs alone (no udev daemon needed, as in a virtual machine's initramfs). A device's seat is
// the ID_SEAT that udev recorded for its device number (an "E:ID_SEAT=seat1" line in
// /run/udev/data/c<major>:<minor>); no record, or none that names a seat, is seat0.
class EvdevDeviceLayer : public InputDeviceLayer {
 public:
  static constexpr const char* defaultUdevData = "/run/udev/data";

  explicit EvdevDeviceLayer(std::string folder = "/dev/input", std::string udevData = defaultUdevData);
  ~EvdevDeviceLayer() override;
  EvdevDeviceLayer(const EvdevDeviceLayer&) = delete;
  EvdevDeviceLayer& operator=(const EvdevDeviceLayer&) = delete;

  std::vector<std::string> list() override;
  std::unique_ptr<InputDevice> open(const std::string& path, int& error) override;
  std::string seatOf(const std::string& path) override;
  int changeFd() const override { return watch_; }
  void drainChanges() override;

 private:
  std::string folder_;
  std::string udevData_;
  int watch_ = -1;
};

}  // namespace orvessa

#pragma once

#include <string>
#include <vector>

#include "inputguard/InputCapabilities.h"

namespace orvessa {

// One open input device (an evdev node, or a fake in tests). Closing it (destroying the object)
// also ends its grab: the kernel ties a grab to the open file.
class InputDevice {
 public:
  struct KeyEvent {
    unsigned short code = 0;
    int value = 0;
  };

  virtual ~InputDevice() = default;

  virtual const std::string& path() const = 0;
  virtual const std::string& name() const = 0;
  virtual const InputCapabilities& capabilities() const = 0;
  // 0 when the device is now grabbed (or released), else the errno the kernel gave
  // (EBUSY: another program holds it).
  virtual int setGrabbed(bool grabbed) = 0;
  // Readable when events wait; -1 when the device has gone.
  virtual int fd() const = 0;
  // Every event that waits, keys only. False when the device has gone (unplugged).
  virtual bool readKeys(std::vector<KeyEvent>& keys) = 0;
};

}  // namespace orvessa

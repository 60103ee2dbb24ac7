#pragma once

#include <memory>
#include <string>
#include <vector>

#include "inputguard/InputDevice.h"

namespace orvessa {

// Where the guard finds input devices: /dev/input on a real machine, a fake in tests.
class InputDeviceLayer {
 public:
  // The seat of a device that names none, and the only seat the guard holds: the lock is the
  // session's on the computer's own seat, and another seat's devices belong to another person.
  static constexpr const char* defaultSeat = "seat0";

  virtual ~InputDeviceLayer() = default;

  // The device nodes present now.
  virtual std::vector<std::string> list() = 0;
  // The device, open, or null with the errno in `error` (ENOENT, ENODEV: it has gone).
  virtual std::unique_ptr<InputDevice> open(const std::string& path, int& error) = 0;
  // The seat the device was assigned to (udev's ID_SEAT); `defaultSeat` when none is named.
  virtual std::string seatOf(const std::string& path) = 0;
  // Readable when devices may have come or gone (-1: none; the guard then only rescans on its
  // timer). `drainChanges` empties it.
  virtual int changeFd() const = 0;
  virtual void drainChanges() = 0;
};

}  // namespace orvessa

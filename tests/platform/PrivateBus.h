#pragma once

#include <sys/types.h>

#include <string>

#include "support/TempDir.h"

namespace orvessa::test {

// A dbus-daemon of the test's own, listening on a socket in a temporary folder. The code under
// test is given its address explicitly, so nothing ever reaches the computer's real system or
// session bus (and its logind, screen saver or NetworkManager).
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir folder_;
  std::string address_;
  pid_t daemon_ = -1;
};

}  // namespace orvessa::test

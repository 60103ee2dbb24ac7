#pragma once

#include <memory>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace orvessa::test {

// An avahi-daemon of the test's own on loopback only, on the system bus the test script set up
// (DBUS_SYSTEM_BUS_ADDRESS). Only ever started inside a private network namespace.
class AvahiDaemon {
 public:
  AvahiDaemon();
  ~AvahiDaemon();

  // Starts it and waits until it runs (host name established); throws when it does not.
  void start();
  void stop();

  // Waits until the system bus answers; false when it does not within a few seconds.
  static bool waitForSystemBus();

  // True inside the world the DNS-SD test script makes: a private network namespace with a
  // private system bus.
  static bool worldIsPrivate();

 private:
  TempDir folder_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace orvessa::test

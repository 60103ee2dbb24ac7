/*
 * Runs a throwaway avahi-daemon for the tests. The constructor only writes its configuration into
 * the temporary folder. start() refuses to run outside the private test world, launches the daemon
 * with that file, and polls it over the system bus until it reports running. stop() and the
 * destructor end the child. Because stop() resets process_, start() can be called again afterwards
 * to restart the daemon, and a second stop() does nothing.
 */
#include "AvahiDaemon.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/PrivateNetworkNamespace.h"

namespace orvessa::test {
namespace {

// Only the exact text "1" counts; an unset variable or values such as "true" or "yes" give false.
bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string(value) == "1";
}

// Any dbus-send failure counts as not running, whether the bus is missing or the daemon has not
// registered yet, so callers simply keep polling.
bool daemonRuns() {
  // Server state 2 is "running".
  const auto reply = runTool({"dbus-send", "--system", "--print-reply",
                              "--dest=org.freedesktop.Avahi", "/",
                              "org.freedesktop.Avahi.Server.GetState"});
  return reply.status == 0 && reply.output.find("int32 2") != std::string::npos;
}

}  // namespace

AvahiDaemon::AvahiDaemon() {
  // Limits the daemon to loopback under a fixed host name and turns off wide-area and host-info
  // publishing.
  std::ofstream(folder_ / "avahi-daemon.conf") << "[server]\n"
                                                   "host-name=orvessa-test\n"
                                                   "use-ipv4=yes\n"
                                                   "use-ipv6=yes\n"
                                                   "allow-interfaces=lo\n"
                                                   "enable-dbus=yes\n"
                                                   "[wide-area]\n"
                                                   "enable-wide-area=no\n"
                                                   "[publish]\n"
                                                   "publish-hinfo=no\n"
                                                   "publish-workstation=no\n";
}

AvahiDaemon::~AvahiDaemon() { stop(); }

bool AvahiDaemon::waitForSystemBus() {
  // 100 attempts 50 ms apart, so the bus gets about five seconds to answer.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto reply = runTool({"dbus-send", "--system", "--print-reply",
                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.GetId"});
    if (reply.status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool AvahiDaemon::worldIsPrivate() {
  return isInsidePrivateNetworkNamespace() && isSet("ORVESSA_DNSSD_PRIVATE_BUS");
}

void AvahiDaemon::start() {
  if (!worldIsPrivate()) throw std::logic_error("avahi-daemon runs only in the private namespace");
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"avahi-daemon", "-f", (folder_ / "avahi-daemon.conf").string(),
                               "--no-drop-root", "--no-chroot", "--no-rlimits"},
      (folder_ / "avahi-daemon.log").string());
  // Polls up to 100 times 100 ms apart, about ten seconds. If the child has already exited it
  // stops waiting at once and throws, naming the log file.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (daemonRuns()) return;
    if (!process_->isRunning()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("avahi-daemon did not come up; see " +
                           (folder_ / "avahi-daemon.log").string());
}

void AvahiDaemon::stop() {
  if (process_) process_->stop();
  process_.reset();
}

}  // namespace orvessa::test

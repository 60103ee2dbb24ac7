/*
 * Starts a dbus-daemon of the test's own. It writes a session-type config that listens on a socket
 * in the temporary folder and lets any name be owned and any message be sent. It then spawns the
 * daemon in the foreground and blocks until a client can actually connect. The destructor
 * terminates the daemon and reaps it.
 */
#include "platform/PrivateBus.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

// Passed to posix_spawnp so that the daemon inherits the test's environment.
extern char** environ;

namespace orvessa::test {

PrivateBus::PrivateBus() {
  const auto socket = folder_ / "bus";
  const auto config = folder_ / "bus.conf";
  address_ = "unix:path=" + socket.string();
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>" << address_ << "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";

  const std::string configArgument = "--config-file=" + config.string();
  const char* arguments[] = {"dbus-daemon", configArgument.c_str(), "--nofork", "--nopidfile",
                             nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so the daemon never reads the test's input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Its complaints (an fd limit it may not raise in a container) stay out of the test output.
  const auto daemonLog = (folder_ / "daemon.log").string();
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, daemonLog.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawnp searches PATH for dbus-daemon and returns an error number instead of setting
  // errno.
  const int error = posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr,
                                 const_cast<char**>(arguments), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start dbus-daemon");

  // Ready once a client can connect (usually within a few milliseconds).
  for (int attempt = 0; attempt < 500; ++attempt) {
    // The socket file alone is not enough: a connection is also tried. A failure waits another 10
    // ms, and 500 tries give about five seconds.
    if (std::filesystem::exists(socket)) {
      try {
        auto connection = sdbus::createSessionBusConnectionWithAddress(address_);
        return;
      } catch (const sdbus::Error&) {
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("dbus-daemon did not come up");
}

PrivateBus::~PrivateBus() {
  // SIGTERM is followed by a blocking waitpid, so the daemon is reaped rather than left as a
  // zombie.
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    int status = 0;
    ::waitpid(daemon_, &status, 0);
  }
}

}  // namespace orvessa::test

// orvessa-input-guard: grabs the seat's input devices for the lock service, and only for it.
// Started by systemd through its .socket unit (root, not setuid); `--socket PATH` listens on a
// socket of its own instead (tests, the virtual machine).
//
//   orvessa-input-guard [--socket PATH] [--user NAME] [--devices FOLDER]

#include <pwd.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "inputguard/EvdevDeviceLayer.h"
#include "inputguard/InputGuard.h"
#include "inputguard/ListeningSocket.h"

namespace {

// The guard that stopRunning stops. It is set only while run() is in progress and is null before
// and after, so a signal outside that time does nothing.
orvessa::InputGuard* running = nullptr;

void stopRunning(int) {
  if (running != nullptr) running->stop();
}

int usage() {
  std::fprintf(stderr, "usage: orvessa-input-guard [--socket PATH] [--user NAME] [--devices FOLDER]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  std::string user = "orvessa";
  std::string folder = "/dev/input";
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Every option takes a value, so any option in the last place (a known one too) ends with
    // usage and status 2.
    if (i + 1 >= argc) return usage();
    if (option == "--socket") {
      socketPath = argv[++i];
    } else if (option == "--user") {
      user = argv[++i];
    } else if (option == "--devices") {
      folder = argv[++i];
    } else {
      return usage();
    }
  }
  // The served user must exist before a socket is taken; its uid is what the guard serves.
  const passwd* entry = ::getpwnam(user.c_str());
  if (entry == nullptr) {
    std::fprintf(stderr, "no user %s to serve: refusing to start\n", user.c_str());
    return 1;
  }
  const uid_t served = entry->pw_uid;

  int listener = -1;
  if (socketPath.empty()) {
    listener = orvessa::ListeningSocket::fromSystemd();
    // A negative result means systemd passed no listening socket.
    if (listener < 0) {
      std::fprintf(stderr, "no socket from systemd (start orvessa-input-guard.socket) and no --socket\n");
      return 1;
    }
  } else {
    std::string error;
    listener = orvessa::ListeningSocket::atPath(socketPath, error);
    if (listener < 0) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }

  orvessa::EvdevDeviceLayer devices(folder);
  // A negative change descriptor only warns: the guard still starts and finds new devices through
  // its rescan.
  if (devices.changeFd() < 0) {
    std::fprintf(stderr, "cannot watch %s (%s): new devices are found by the rescan alone\n",
                 folder.c_str(), std::strerror(errno));
  }
  orvessa::InputGuard guard(devices, served, [](const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  });
  guard.listenOn(listener);
  // Set before the handlers are installed, so a SIGTERM right after installation already finds the
  // guard.
  running = &guard;
  struct sigaction action{};
  action.sa_handler = stopRunning;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  std::fprintf(stderr, "serving uid %u (%s) on %s\n", static_cast<unsigned>(served), user.c_str(),
               socketPath.empty() ? "the socket from systemd" : socketPath.c_str());
  guard.run();
  // Cleared once run() returns, so a late signal never reaches the guard as it is destroyed.
  running = nullptr;
  return 0;
}

// The input guard's own logic on a keyboard in memory, for the shell tests of the lock on a
// machine without input devices to spare: it serves its socket as the real guard does, and types
// the keys a test writes to its standard input.
//
//   tool_fake_input_guard SOCKET SERVED_UID
//
// Standard input: one key event a line, "CODE VALUE" (evdev code; 0 up, 1 down, 2 repeat).
// Standard output: "ready" once listening, then "grabbed" and "released" as the keyboard's grab
// changes. The guard's own log goes to standard error. Ends on SIGTERM or SIGINT.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "inputguard/FakeInputDeviceLayer.h"
#include "inputguard/InputGuard.h"
#include "inputguard/ListeningSocket.h"

namespace {

volatile sig_atomic_t stopping = 0;
void stopRunning(int) { stopping = 1; }

constexpr const char* keyboard = "/dev/input/event0";

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tool_fake_input_guard SOCKET SERVED_UID\n");
    return 2;
  }
  orvessa::test::FakeInputDeviceLayer devices;
  devices.add(keyboard, "AT keyboard", orvessa::test::FakeInputDeviceLayer::keyboard());
  std::string error;
  const int listener = orvessa::ListeningSocket::atPath(argv[1], error);
  if (listener < 0) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  orvessa::InputGuard guard(devices, static_cast<uid_t>(std::stoul(argv[2])),
                            [](const std::string& line) {
                              std::fprintf(stderr, "%s\n", line.c_str());
                              std::fflush(stderr);
                            });
  guard.listenOn(listener);
  struct sigaction action {};
  action.sa_handler = stopRunning;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  say("ready");

  bool grabbed = false;
  bool input = true;
  std::string pending;
  while (stopping == 0) {
    guard.runOnce(std::chrono::milliseconds(20));
    if (devices.isGrabbed(keyboard) != grabbed) {
      grabbed = !grabbed;
      say(grabbed ? "grabbed" : "released");
    }
    pollfd stdinReady{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    if (!input || ::poll(&stdinReady, 1, 0) <= 0) continue;
    char buffer[256];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
      input = false;  // the test wrote all it had; keep serving
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(count));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::istringstream line(pending.substr(0, end));
      pending.erase(0, end + 1);
      unsigned code = 0;
      int value = 0;
      if (line >> code >> value) devices.press(keyboard, static_cast<unsigned short>(code), value);
    }
  }
  guard.stop();
  return 0;
}

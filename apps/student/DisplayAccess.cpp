#include "student/DisplayAccess.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace orvessa::DisplayAccess {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The compositor's socket: WAYLAND_DISPLAY is a path of its own when absolute, else a name in
// XDG_RUNTIME_DIR. The error when it does not take a connection.
std::optional<std::string> waylandProblem(const std::string& display) {
  std::string path = display;
  if (!display.starts_with('/')) {
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    if (runtime.empty()) return "XDG_RUNTIME_DIR is not set";
    path = runtime + "/" + display;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return "its socket path is too long";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const int error = errno;
  ::close(fd);
  if (connected) return std::nullopt;
  return path + ": " + std::strerror(error);
}

// A connection that answers is kept open for the life of the program: an X server whose last
// client leaves resets itself, and Qt connecting during that reset is refused and aborts. Asking
// first would otherwise cause the very abort it guards against on a server with no other client
// (a bare X server, a test's Xvfb). One idle connection selects no events and costs nothing; it
// is closed at exit.
bool x11Answers(const std::string& display) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection) != 0) {
    xcb_disconnect(connection);
    return false;
  }
  static const std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> held(connection,
                                                                                  xcb_disconnect);
  return true;
}

}  // namespace

std::optional<std::string> unreachableReason() {
  const std::string platform = environment("QT_QPA_PLATFORM");
  const bool mayUseX11 = platform.empty() || platform.starts_with("xcb");
  const bool mayUseWayland = platform.empty() || platform.starts_with("wayland");
  if (!mayUseX11 && !mayUseWayland) return std::nullopt;  // offscreen, vnc, ...: Qt's own

  std::vector<std::string> reasons;
  const std::string wayland = environment("WAYLAND_DISPLAY");
  if (mayUseWayland && !wayland.empty()) {
    const auto problem = waylandProblem(wayland);
    if (!problem) return std::nullopt;
    reasons.push_back("Wayland " + wayland + " (" + *problem + ")");
  }
  const std::string x11 = environment("DISPLAY");
  if (mayUseX11 && !x11.empty()) {
    if (x11Answers(x11)) return std::nullopt;
    reasons.push_back("X11 " + x11 + " (no X server answers there, or it refused this user)");
  }
  if (reasons.empty()) return "no display is named (DISPLAY and WAYLAND_DISPLAY are unset)";
  std::string line = "cannot open the display: ";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) line += "; ";
    line += reasons[i];
  }
  return line;
}

}  // namespace orvessa::DisplayAccess

/*
 * Produces the guard's listening socket, either inherited from systemd socket activation or bound
 * at a path. Both paths give a non-blocking, close-on-exec descriptor, or -1.
 */
#include "inputguard/ListeningSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvessa {

int ListeningSocket::fromSystemd() {
  constexpr int firstFd = 3;
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  if (pid == nullptr || count == nullptr) return -1;
  // `strtol` gives 0 for text it cannot parse, so a garbled LISTEN_PID or LISTEN_FDS is refused
  // here as well. When LISTEN_FDS is more than 1, only fd 3 is used.
  if (std::strtol(pid, nullptr, 10) != ::getpid() || std::strtol(count, nullptr, 10) < 1) return -1;
  // Children of ours must not think the sockets are theirs.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  ::fcntl(firstFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(firstFd, F_SETFL, ::fcntl(firstFd, F_GETFL) | O_NONBLOCK);
  // Close-on-exec keeps programs this process runs from inheriting the socket. O_NONBLOCK lets an
  // accept return at once when no peer is waiting.
  return firstFd;
}

int ListeningSocket::atPath(const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    error = "socket path too long: " + path;
    return -1;
  }
  // The length check above leaves room to copy the terminating NUL along with the path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  ::unlink(path.c_str());
  // A socket file left from an earlier run is unlinked first, because bind fails on an existing
  // path. The message carries errno from whichever of bind, chmod or listen failed; the backlog is
  // 8.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 8) != 0) {
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace orvessa

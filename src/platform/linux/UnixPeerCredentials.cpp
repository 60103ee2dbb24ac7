#include "platform/linux/UnixPeerCredentials.h"

#include <sys/socket.h>

namespace orvessa {

std::optional<PeerCredentials> unixPeerCredentials(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return std::nullopt;
  }
  return PeerCredentials{static_cast<std::uint32_t>(credentials.uid),
                         static_cast<std::int32_t>(credentials.pid)};
}

}  // namespace orvessa

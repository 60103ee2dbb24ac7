#pragma once

#include <optional>

#include "system/PeerCredentials.h"

namespace orvessa {

// The kernel's record of who connected a Unix stream socket (SO_PEERCRED): the peer's user and
// process at the time of connect, which the peer cannot choose. None when `fd` is no such socket.
std::optional<PeerCredentials> unixPeerCredentials(int fd);

}  // namespace orvessa

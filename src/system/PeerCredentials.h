#pragma once

#include <cstdint>

namespace orvessa {

// Who is at the other end of a local socket, as the kernel recorded it when the peer
// connected (not as the peer says).
struct PeerCredentials {
  std::uint32_t uid = 0;
  std::int32_t pid = 0;
};

}  // namespace orvessa

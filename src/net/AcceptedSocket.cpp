/*
 * Owns one accepted descriptor until it is released or dropped; moves hand it over by leaving -1
 * behind. The peer's address is asked of the system with getpeername on each call.
 */
#include "net/AcceptedSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "net/AuthAttempt.h"

namespace orvessa {

AcceptedSocket::~AcceptedSocket() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

AcceptedSocket::AcceptedSocket(AcceptedSocket&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      isIPv6_(other.isIPv6_),
      authAttempt_(std::move(other.authAttempt_)) {}

AcceptedSocket& AcceptedSocket::operator=(AcceptedSocket&& other) noexcept {
  if (this != &other) {
    // The descriptor this object held is closed before it takes the other's, so assigning over a
    // live socket does not leak it.
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    isIPv6_ = other.isIPv6_;
    authAttempt_ = std::move(other.authAttempt_);
  }
  return *this;
}

int AcceptedSocket::release() { return std::exchange(descriptor_, -1); }

std::optional<std::uint32_t> AcceptedSocket::peerIPv4() const {
  if (descriptor_ < 0) return std::nullopt;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // This fails on a closed or unconnected socket, which yields none.
  if (::getpeername(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  if (address.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr;
  }
  if (address.ss_family != AF_INET6) return std::nullopt;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  // A real IPv6 address has no IPv4 form. A mapped one carries the IPv4 address in its last four
  // bytes, already in network order.
  if (!IN6_IS_ADDR_V4MAPPED(&v6)) return std::nullopt;
  std::uint32_t v4 = 0;
  std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
  return v4;
}

std::optional<PeerSource> AcceptedSocket::peerSource() const {
  if (descriptor_ < 0) return std::nullopt;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::nullopt;
  }
  return PeerSource::of(reinterpret_cast<const sockaddr*>(&address));
}

}  // namespace orvessa

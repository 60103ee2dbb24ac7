#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "net/PeerSource.h"

namespace orvessa {

class AuthAttempt;

// A TCP connection a listener accepted and has not handed to a link yet: the link adopts the
// descriptor onto its own queue. Closes the descriptor when dropped unadopted.
class AcceptedSocket {
 public:
  AcceptedSocket() = default;
  AcceptedSocket(int descriptor, bool isIPv6) : descriptor_(descriptor), isIPv6_(isIPv6) {}
  ~AcceptedSocket();
  AcceptedSocket(AcceptedSocket&& other) noexcept;
  AcceptedSocket& operator=(AcceptedSocket&& other) noexcept;
  AcceptedSocket(const AcceptedSocket&) = delete;
  AcceptedSocket& operator=(const AcceptedSocket&) = delete;

  bool isValid() const { return descriptor_ >= 0; }
  bool isIPv6() const { return isIPv6_; }
  // The IPv4 address (network byte order) the peer connects from, an IPv4-mapped IPv6 one
  // included; none for a real IPv6 peer or when the system cannot say.
  std::optional<std::uint32_t> peerIPv4() const;
  // Where the peer connects from, as the authentication-failure throttle counts it.
  std::optional<PeerSource> peerSource() const;
  // The throttle's record of this connection, which the transport that adopts it settles.
  void setAuthAttempt(std::shared_ptr<AuthAttempt> attempt) { authAttempt_ = std::move(attempt); }
  std::shared_ptr<AuthAttempt> takeAuthAttempt() { return std::move(authAttempt_); }
  // Hands the descriptor over; the caller closes it from now on.
  int release();

 private:
  int descriptor_ = -1;
  bool isIPv6_ = false;
  std::shared_ptr<AuthAttempt> authAttempt_;
};

}  // namespace orvessa

#pragma once

namespace orvessa {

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
  // Hands the descriptor over; the caller closes it from now on.
  int release();

 private:
  int descriptor_ = -1;
  bool isIPv6_ = false;
};

}  // namespace orvessa

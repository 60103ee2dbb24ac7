#include "net/AcceptedSocket.h"

#include <unistd.h>

#include <utility>

namespace orvessa {

AcceptedSocket::~AcceptedSocket() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

AcceptedSocket::AcceptedSocket(AcceptedSocket&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), isIPv6_(other.isIPv6_) {}

AcceptedSocket& AcceptedSocket::operator=(AcceptedSocket&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    isIPv6_ = other.isIPv6_;
  }
  return *this;
}

int AcceptedSocket::release() { return std::exchange(descriptor_, -1); }

}  // namespace orvessa

/*
 * Builds a peer's source from a raw address or a socket address. IPv4-mapped IPv6 addresses are
 * folded into IPv4, and any other IPv6 address is cut to its first eight bytes, so every address
 * inside one /64 becomes the same source; `text` and `hash` read those stored bytes back.
 */
#include "net/PeerSource.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string_view>

namespace orvessa {

PeerSource PeerSource::ipv4(std::uint32_t address) {
  PeerSource source;
  source.isIPv4_ = true;
  std::memcpy(source.bytes_.data(), &address, sizeof address);
  return source;
}

PeerSource PeerSource::ipv6(const std::array<std::uint8_t, 16>& address) {
  static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(address.data(), mappedPrefix, sizeof mappedPrefix) == 0) {
    std::uint32_t v4 = 0;
    std::memcpy(&v4, address.data() + 12, sizeof v4);
    return ipv4(v4);
  }
  PeerSource source;
  // Only the /64 network prefix is kept and the rest of `bytes_` stays zero, so comparison and
  // hashing treat all addresses of one network alike.
  std::memcpy(source.bytes_.data(), address.data(), 8);
  return source;
}

std::optional<PeerSource> PeerSource::of(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4{};
    // `address` must point to storage holding a whole `sockaddr_in` for this family; the copy
    // reads that many bytes.
    std::memcpy(&v4, address, sizeof v4);
    return ipv4(v4.sin_addr.s_addr);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
    return ipv6(bytes);
  }
  return std::nullopt;
}

std::string PeerSource::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (isIPv4_) {
    ::inet_ntop(AF_INET, bytes_.data(), buffer, sizeof buffer);
    return buffer;
  }
  ::inet_ntop(AF_INET6, bytes_.data(), buffer, sizeof buffer);
  return std::string(buffer) + "/64";
}

std::size_t PeerSource::hash() const {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::memcpy(&first, bytes_.data(), 8);
  std::memcpy(&second, bytes_.data() + 8, 8);
  // `isIPv4_` is mixed in so that an IPv4 source and an IPv6 network whose leading bytes happen to
  // match still hash apart.
  return std::hash<std::uint64_t>()(first * 0x9E3779B97F4A7C15ull ^ second ^ isIPv4_);
}

}  // namespace orvessa

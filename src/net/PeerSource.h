#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct sockaddr;

namespace orvessa {

// Where a peer connects from, as the authentication-failure throttle counts it: an IPv4 address
// (an IPv4-mapped IPv6 one included), or the /64 network of an IPv6 address, since one host on a
// network with IPv6 autoconfiguration can pick as many addresses inside its /64 as it likes.
// A plain value; any thread.
class PeerSource {
 public:
  // `address` in network byte order.
  static PeerSource ipv4(std::uint32_t address);
  static PeerSource ipv6(const std::array<std::uint8_t, 16>& address);
  // From a socket address; none for another family.
  static std::optional<PeerSource> of(const sockaddr* address);

  bool isIPv4() const { return isIPv4_; }
  // "192.0.2.7", or "2001:db8:1:2::/64".
  std::string text() const;

  auto operator<=>(const PeerSource&) const = default;
  std::size_t hash() const;

  struct Hash {
    std::size_t operator()(const PeerSource& source) const { return source.hash(); }
  };

 private:
  PeerSource() = default;

  bool isIPv4_ = false;
  // IPv4: the four bytes; IPv6: the first eight, the rest zero.
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace orvessa

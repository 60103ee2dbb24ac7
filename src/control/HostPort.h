#pragma once

#include <cstdint>
#include <string>

namespace orvessa {

// A peer to dial as the command line names it. The host is kept as given: a name, an IPv4
// literal or an IPv6 literal without brackets.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const HostPort&) const = default;
};

}  // namespace orvessa

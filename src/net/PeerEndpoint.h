#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvessa {

// Where an outgoing peer link connects. Normally the WebSocket URL ("ws://[fe80::1]:4477/")
// with its parts; when the host text does not form a URL, just the host and port as given.
struct PeerEndpoint {
  // The URL text; none for the plain host-and-port form.
  std::optional<std::string> url;
  // The host to resolve and dial: IPv6 literals without brackets.
  std::string host;
  std::uint16_t port = 0;
  // The request target of the WebSocket handshake.
  std::string target = "/";

  bool operator==(const PeerEndpoint&) const = default;
};

}  // namespace orvessa

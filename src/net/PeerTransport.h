#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/ClassroomContext.h"
#include "control/StudentLaunchOptions.h"
#include "net/PeerEndpoint.h"
#include "net/PeerLinkParameters.h"

namespace orvessa {

// The settings every peer link shares: the advertised service type, the default port, the link
// parameters (TCP, TLS with the PIN-derived key, WebSocket) and the endpoint for a host and port
// typed by a user or given on the command line. Whether links are encrypted follows the
// classroom settings, read afresh for every link. Any thread.
class PeerTransport {
 public:
  static constexpr std::string_view serviceType = "_classroom-ctrl._tcp.";
  static constexpr std::uint16_t defaultPort = StudentLaunchOptions::defaultPort;
  static constexpr std::string_view pskIdentity = "fyplwzg-fwvcfmqqg-hrf";
  // TLS_PSK_WITH_AES_128_GCM_SHA256 (RFC 5487).
  static constexpr std::uint16_t tlsCipherSuite = 0x00A8;
  static constexpr std::string_view tlsCipherName = "PSK-AES128-GCM-SHA256";
  static constexpr int webSocketVersion = 13;
  static constexpr std::size_t maxWebSocketMessageSize = 16 * 1024 * 1024;
  static constexpr std::chrono::seconds keepAliveIdle{5};
  static constexpr std::chrono::seconds keepAliveInterval{2};
  static constexpr int keepAliveCount = 3;

  // A fresh parameter set for one link, outgoing or accepted. TLS only when the switch is on
  // and a PIN is set.
  static PeerLinkParameters webSocketParameters();
  static PeerLinkParameters webSocketParameters(const ClassroomContext& context);

  // "ws://host:port/" ("wss" when TLS is switched on), with IPv6 literals bracketed; a port of
  // 0 means the default port. A host that does not form a URL gives the plain host and port.
  static PeerEndpoint endpoint(std::string_view host, std::uint16_t port = defaultPort);
  static PeerEndpoint endpoint(std::string_view host, std::uint16_t port,
                               const ClassroomContext& context);

  PeerTransport() = delete;
};

}  // namespace orvessa

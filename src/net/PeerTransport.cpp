/*
 * Derives what a peer link is set up with from the classroom context: TCP keep-alive,
 * pre-shared-key TLS when a PIN exists and TLS is switched on, and the WebSocket version and
 * message limit. It also turns host text and a port into the endpoint to dial. The overloads
 * without a context read `ClassroomContext::current()` once and delegate, so the link parameters
 * and the URL scheme both follow that context's TLS switch.
 */
#include "net/PeerTransport.h"

#include <boost/url/parse.hpp>

#include "control/ClassroomAuth.h"
#include "control/TextTrimming.h"

namespace orvessa {

PeerLinkParameters PeerTransport::webSocketParameters() {
  const auto context = ClassroomContext::current();
  return webSocketParameters(*context);
}

PeerLinkParameters PeerTransport::webSocketParameters(const ClassroomContext& context) {
  PeerLinkParameters parameters;
  parameters.tcp.noDelay = true;
  parameters.tcp.keepAlive = true;
  parameters.tcp.keepAliveIdle = keepAliveIdle;
  parameters.tcp.keepAliveInterval = keepAliveInterval;
  parameters.tcp.keepAliveCount = keepAliveCount;

  // The PIN is read once: the switch and the key must come from the same reading.
  const auto pin = ClassroomAuth::classroomPIN(context);
  // If deriving the key fails, `tls` is still set with an empty key, so the handshake fails
  // instead of falling back to plain TCP.
  if (pin && ClassroomAuth::isTLSEnabled(context)) {
    PeerLinkParameters::PreSharedKeyTLS tls;
    if (const auto key = ClassroomAuth::derivedKeyData(*pin)) {
      tls.key.assign(key->begin(), key->end());
    }
    tls.identity = std::string(pskIdentity);
    tls.cipherSuite = tlsCipherSuite;
    tls.cipherName = std::string(tlsCipherName);
    parameters.tls = std::move(tls);
  }

  parameters.webSocket.version = webSocketVersion;
  parameters.webSocket.answerPingsAutomatically = true;
  parameters.webSocket.maxMessageSize = maxWebSocketMessageSize;
  parameters.reuseLocalAddress = true;
  parameters.serviceClass = PeerLinkParameters::ServiceClass::interactiveVideo;
  return parameters;
}

PeerEndpoint PeerTransport::endpoint(std::string_view host, std::uint16_t port) {
  const auto context = ClassroomContext::current();
  return endpoint(host, port, *context);
}

PeerEndpoint PeerTransport::endpoint(std::string_view host, std::uint16_t port,
                                     const ClassroomContext& context) {
  // A port of zero stands for the transport's default port.
  if (port == 0) port = defaultPort;
  const auto trimmed = TextTrimming::trimmedWhitespaceAndNewlines(host);
  const bool bracket = trimmed.find(':') != std::string_view::npos && !trimmed.starts_with('[');
  const bool secure = ClassroomAuth::isTLSEnabled(context);

  std::string url = secure ? "wss://" : "ws://";
  if (bracket) url.append("[");
  url.append(trimmed);
  if (bracket) url.append("]");
  url.append(":").append(std::to_string(port)).append("/");

  const auto parsed = boost::urls::parse_uri(url);
  // Text that does not parse as a URL is dialled as given, in the plain host-and-port form with no
  // URL.
  if (!parsed) return PeerEndpoint{std::nullopt, std::string(trimmed), port, "/"};

  // The link dials what the URL says, which is what the text says unless the host text itself
  // held URL syntax ("a/b" is host "a" with a path).
  PeerEndpoint endpoint;
  endpoint.host = std::string(parsed->host_address());
  // When the parsed URL carries no port, the scheme's default is used: 443 for wss and 80 for ws.
  endpoint.port = parsed->has_port() && !parsed->port().empty()
                      ? parsed->port_number()
                      : static_cast<std::uint16_t>(secure ? 443 : 80);
  const std::string_view target = parsed->encoded_target();
  // An empty request target is sent as "/" in the WebSocket handshake.
  endpoint.target = std::string(target.empty() ? std::string_view("/") : target);
  endpoint.url = std::move(url);
  return endpoint;
}

}  // namespace orvessa

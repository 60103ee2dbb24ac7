#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/AcceptedSocket.h"
#include "net/SharedBytes.h"
#include "net/TransportState.h"

namespace orvessa {

class StrandQueue;

// One message-oriented WebSocket connection over TCP, optionally inside TLS 1.2 with a
// pre-shared key: the transport under a peer link. Beast and OpenSSL stay behind this header.
// Every handler runs on the link's I/O queue, the strand given at creation; every operation but
// `cancel` must be called there too.
class WebSocketTransport {
 public:
  struct Settings {
    bool useTLS = false;
    std::vector<std::uint8_t> pskKey;  // the pre-shared key when `useTLS`
    std::string pskIdentity;
    std::size_t maxMessageSize = 16 * 1024 * 1024;
    int keepAliveIdleSeconds = 5;
    int keepAliveIntervalSeconds = 2;
    int keepAliveProbeCount = 3;
    int unsentBytesLimit = 1024 * 1024;  // TCP_NOTSENT_LOWAT; 0 leaves the system's behaviour
    // Bounds of the retransmission timeout where the kernel takes them; 0 leaves the system's.
    int retransmissionTimeoutFloorMicros = 0;
    int retransmissionTimeoutCeilingMillis = 0;
    // A peer that sends nothing for half this time is pinged; one that still sends nothing
    // (not even the pong every WebSocket peer answers with) is dropped at the end of it. This
    // ends links stalled in the middle of a message, which TCP keep-alive alone never does.
    std::chrono::milliseconds idleTimeout{20'000};
  };

  // The outcome of one receive. Exactly one of: a message, the peer's close frame, the end of
  // the stream without a close frame, or an error.
  struct Received {
    std::optional<std::vector<std::uint8_t>> message;
    bool isText = false;
    bool isCloseFrame = false;
    bool isEndOfStream = false;
    std::string error;
  };

  using StateHandler = std::function<void(const TransportState&)>;
  using ReceiveHandler = std::function<void(Received)>;
  using SendHandler = std::function<void(const std::string& error)>;  // empty when sent

  // A client that resolves `host`, connects, runs TLS if asked and the WebSocket handshake for
  // `path` once started.
  static std::shared_ptr<WebSocketTransport> makeClient(std::shared_ptr<StrandQueue> io,
                                                        std::string host, std::uint16_t port,
                                                        std::string path, Settings settings);
  // The server side of a connection a listener accepted. When the socket carries the throttle's
  // record of it, the transport settles it: how the TLS handshake went (a key offered that is not
  // ours is a failure), or no authentication on a plain link.
  static std::shared_ptr<WebSocketTransport> makeServer(std::shared_ptr<StrandQueue> io,
                                                        AcceptedSocket socket, Settings settings);

  virtual ~WebSocketTransport() = default;

  // Reports preparing, then ready or failed; cancelled after `cancel`. Nothing after a final state.
  virtual void start(StateHandler onState) = 0;
  // One receive at a time; `onReceived` runs once, unless the transport is cancelled first.
  virtual void receive(ReceiveHandler onReceived) = 0;
  // Queues one binary message; `onSent` runs once the transport has written it (or failed to).
  virtual void send(SharedBytes message, SendHandler onSent) = 0;
  // Queues a close frame with `code` behind the messages already queued.
  virtual void sendClose(std::uint16_t code, SendHandler onSent) = 0;
  // Ends the connection now, from any thread; queued sends complete with an error.
  virtual void cancel() = 0;

  // Where the link reports a control message the classroom gate refused, with the gate's line:
  // on a connection the authentication-failure throttle follows, the throttle counts and logs
  // it, and the connection ends after a few. Empty when nobody follows the connection (the gate
  // logs the line itself then). I/O queue.
  virtual std::function<void(const std::string& line)> refusedCommandReporter() { return {}; }
};

}  // namespace orvessa

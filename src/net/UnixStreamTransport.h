#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/WebSocketTransport.h"

namespace orvessa {

class StrandQueue;

// The local channel between the service and its session agent: a Unix stream socket carrying
// the frames of `AgentChannelFrame`, behind the same transport interface as a peer link's
// WebSocket. A `PeerConnection` made over it therefore sends with the link's rules (newest video
// refused while the agent is behind, a keyframe replacing queued inter frames, audio ahead of
// video, control never dropped) and classifies what it receives as a link does.
//
// Ready once both greetings have crossed with the same version; a refusal from the service, a
// version that differs, or no greeting within `greetingTimeout` fails the start with a reason
// the agent can show. Every handler runs on the I/O strand given at creation.
class UnixStreamTransport {
 public:
  static constexpr std::chrono::seconds greetingTimeout{5};

  // The agent's end: connects to the service's socket at `path` once started.
  static std::shared_ptr<WebSocketTransport> makeClient(std::shared_ptr<StrandQueue> io,
                                                        std::string path);
  // The service's end of a connection its listener accepted and admitted; takes `fd` over.
  static std::shared_ptr<WebSocketTransport> makeServer(std::shared_ptr<StrandQueue> io, int fd);
  // Tells a peer that was not admitted why, in place of the greeting, and closes `fd`. Never
  // waits on the peer: a reason that does not fit the socket's buffer at once is cut short.
  static void refuse(int fd, std::string_view reason);

  UnixStreamTransport() = delete;
};

}  // namespace orvessa

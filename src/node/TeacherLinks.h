#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/CommandMessage.h"
#include "net/AcceptedConnection.h"
#include "net/PeerLink.h"
#include "node/TeacherSourceAddresses.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

class PeerNetwork;

// The student's links to its teachers: admission of accepted connections (greeted at once,
// counted as a teacher only once their handshake has finished, at most `maxHandshakingLinks`
// unfinished), the teacher and audio links, the one upstream a relay assignment or
// "--upstream" names, and the multicast source addresses the links stand for.
//
// Main queue only; link callbacks arrive there (the links' command queue) or, for media, go
// straight to the owner's media callbacks on the links' callback queues. Every event is told to
// the owner after the registry has changed, and nothing here logs to the screen.
class TeacherLinks : public std::enable_shared_from_this<TeacherLinks> {
 public:
  // Accepted links whose handshake (TCP, TLS, WebSocket) has not finished yet; beyond this many,
  // the oldest of them is closed for each new connection.
  static constexpr std::size_t maxHandshakingLinks = 64;

  // How a link left the registry.
  struct Loss {
    bool wasAudioLink = false;
    bool wasTeacher = false;
    bool wasExplicitUpstream = false;
  };

  struct Services {
    std::shared_ptr<SerialQueue> mainQueue;
    std::shared_ptr<PeerNetwork> network;
    // The greeting each new link gets (it carries the device's identity as it is now).
    std::function<CommandMessage()> hello;
    // Video and sound callbacks every link gets (its other callbacks are this registry's).
    PeerLink::Callbacks media;
    // Events, on the main queue.
    std::function<void(const CommandMessage&, const std::shared_ptr<PeerLink>&)> onCommand;
    std::function<void(const std::shared_ptr<PeerLink>&)> onCommandRefused;
    // A link's handshake finished: it counts as a teacher now.
    std::function<void()> onTeacherReady;
    // A counted link was lost (never one still in its handshake).
    std::function<void(const std::shared_ptr<PeerLink>&, Loss)> onLinkLost;
    // The teacher links changed without a loss: the teacher count or where a link reached.
    std::function<void()> onCountChanged;
    std::function<void()> onSourcesChanged;
  };

  static std::shared_ptr<TeacherLinks> create(Services services);
  ~TeacherLinks();
  TeacherLinks(const TeacherLinks&) = delete;
  TeacherLinks& operator=(const TeacherLinks&) = delete;

  // A newly accepted connection; makes room by closing the oldest unfinished handshake.
  void admit(AcceptedConnection connection);
  // Starts and greets a link from a peer that has connected. `peerAddress` (IPv4, network byte
  // order) is where it connects from, if known.
  void adopt(std::shared_ptr<PeerLink> link, std::optional<std::uint32_t> peerAddress);
  // Dials `host:port` as this student's one explicit upstream, replacing the previous one;
  // nothing when already linked there.
  void connectToExplicitUpstream(const std::string& host, std::uint16_t port);
  // A link greeted as the teacher's audio channel: no longer a teacher link.
  void markAudioLink(const std::shared_ptr<PeerLink>& link);
  // A command from `link` passed the gate. True when the teacher sources changed (the link's
  // addresses count from now on, or a greeting or registration named new ones).
  bool commandAdmitted(const CommandMessage& message, const PeerLink& link);
  // Ends every link without the loss procedure (no event per link).
  void dropAll();

  const std::vector<std::shared_ptr<PeerLink>>& teachers() const { return connections_; }
  const std::vector<std::shared_ptr<PeerLink>>& audioLinks() const { return audioPeers_; }
  int teacherCount() const { return static_cast<int>(connections_.size()); }
  bool isEmpty() const { return connections_.empty() && audioPeers_.empty(); }
  // The IPv4 addresses multicast is taken from (network byte order).
  std::vector<std::uint32_t> sourceAddresses() const;

  struct PrivateTag {};
  TeacherLinks(PrivateTag, Services services);

 private:
  void installCallbacks(const std::shared_ptr<PeerLink>& link, bool isExplicitUpstream);
  void linkReady(const std::shared_ptr<PeerLink>& link);
  void linkLost(const std::shared_ptr<PeerLink>& link, bool isExplicitUpstream);
  bool takeNamedSources(const CommandMessage& message, const PeerLink& link);

  Services services_;
  std::vector<std::shared_ptr<PeerLink>> handshakingLinks_;
  bool isAtHandshakeCap_ = false;  // logged once until a handshake ends or finishes
  std::vector<std::shared_ptr<PeerLink>> connections_;
  std::vector<std::shared_ptr<PeerLink>> audioPeers_;
  std::shared_ptr<PeerLink> explicitUpstreamPeer_;
  std::string explicitUpstreamTarget_;  // "host:port" of that link
  TeacherSourceAddresses teacherSources_;
};

}  // namespace orvessa

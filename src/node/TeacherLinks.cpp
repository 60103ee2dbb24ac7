#include "node/TeacherLinks.h"

#include <algorithm>
#include <utility>

#include "control/DiagLog.h"
#include "control/TextTrimming.h"
#include "multicast/MulticastTransport.h"
#include "net/PeerNetwork.h"
#include "relay/RelayRegisterPayload.h"

namespace orvessa {

std::shared_ptr<TeacherLinks> TeacherLinks::create(Services services) {
  return std::make_shared<TeacherLinks>(PrivateTag{}, std::move(services));
}

TeacherLinks::TeacherLinks(PrivateTag, Services services) : services_(std::move(services)) {}

TeacherLinks::~TeacherLinks() {
  for (auto& link : handshakingLinks_) link->close();
  for (auto& link : connections_) link->close();
  for (auto& link : audioPeers_) link->close();
}

std::vector<std::uint32_t> TeacherLinks::sourceAddresses() const {
  return teacherSources_.addresses(connections_);
}

void TeacherLinks::admit(AcceptedConnection connection) {
  // Every unfinished handshake holds a socket and, with TLS, a session: a peer opening
  // thousands and never finishing them must not hold the student's memory. The oldest gives
  // way, not the newest: a real teacher's handshake finishes in milliseconds, so under a flood
  // of idle connections a teacher can still get in.
  if (handshakingLinks_.size() >= maxHandshakingLinks) {
    if (!isAtHandshakeCap_) {
      isAtHandshakeCap_ = true;
      DiagLog::log("握手未完成的連線已達 " + std::to_string(maxHandshakingLinks) +
                   " 條：關閉最早的一條，以接受新的連線");
    }
    auto oldest = std::move(handshakingLinks_.front());
    handshakingLinks_.erase(handshakingLinks_.begin());
    oldest->close();
  }
  const auto peerAddress = connection.socket.peerIPv4();
  adopt(services_.network->acceptedLink(std::move(connection), services_.mainQueue), peerAddress);
}

void TeacherLinks::adopt(std::shared_ptr<PeerLink> link,
                         std::optional<std::uint32_t> peerAddress) {
  teacherSources_.linkOpened(*link, peerAddress);
  installCallbacks(link, false);
  handshakingLinks_.push_back(link);
  link->start();
  // Held by the link until its handshake has finished.
  link->send(services_.hello());
}

void TeacherLinks::linkReady(const std::shared_ptr<PeerLink>& link) {
  // A port scan or a failed TLS attempt never gets here: only a finished handshake is a teacher.
  if (std::erase(handshakingLinks_, link) == 0) return;
  isAtHandshakeCap_ = false;
  connections_.push_back(link);
  if (services_.onTeacherReady) services_.onTeacherReady();
}

void TeacherLinks::connectToExplicitUpstream(const std::string& host, std::uint16_t port) {
  const std::string target = host + ":" + std::to_string(port);
  if (explicitUpstreamPeer_ && !explicitUpstreamPeer_->isClosedState() &&
      explicitUpstreamTarget_ == target) {
    return;  // already linked to that upstream
  }
  // A new assignment replaces the old upstream: a peer repeating assignments must not pile up
  // links to hosts of its choosing.
  if (explicitUpstreamPeer_) {
    auto previous = std::move(explicitUpstreamPeer_);
    std::erase(connections_, previous);
    std::erase(audioPeers_, previous);
    previous->close();
  }
  auto link = services_.network->outgoingLink(host, port, services_.mainQueue);
  // Only a dotted address is known without asking a resolver on this queue.
  teacherSources_.linkOpened(*link, MulticastTransport::parseDottedIPv4(host));
  installCallbacks(link, true);
  explicitUpstreamPeer_ = link;
  explicitUpstreamTarget_ = target;
  connections_.push_back(link);
  if (services_.onCountChanged) services_.onCountChanged();
  link->start();
  link->send(services_.hello());
}

void TeacherLinks::installCallbacks(const std::shared_ptr<PeerLink>& link,
                                    bool isExplicitUpstream) {
  std::weak_ptr<TeacherLinks> weakSelf = weak_from_this();
  std::weak_ptr<PeerLink> weakLink = link;
  PeerLink::Callbacks callbacks = services_.media;
  // Control messages and the loss already arrive on the main queue (the links' command queue).
  callbacks.onCommand = [weakSelf, weakLink](const CommandMessage& message) {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (self && link && self->services_.onCommand) self->services_.onCommand(message, link);
  };
  callbacks.onStateChange = [weakSelf, weakLink, isExplicitUpstream](const TransportState& state) {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (!self || !link || !state.isReady()) return;
    if (!isExplicitUpstream) {
      self->linkReady(link);
    } else if (state.peerIPv4 && self->teacherSources_.linkReached(*link, *state.peerIPv4)) {
      // Dialled by host name: where the connection went is where the teacher is.
      if (self->services_.onSourcesChanged) self->services_.onSourcesChanged();
    }
  };
  callbacks.onCommandRefused = [weakSelf, weakLink](const std::string&) {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (self && link && self->services_.onCommandRefused) self->services_.onCommandRefused(link);
  };
  callbacks.onConnectionLost = [weakSelf, weakLink, isExplicitUpstream] {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (self && link) self->linkLost(link, isExplicitUpstream);
  };
  link->setCallbacks(std::move(callbacks));
}

void TeacherLinks::linkLost(const std::shared_ptr<PeerLink>& link, bool isExplicitUpstream) {
  Loss loss{.wasExplicitUpstream = isExplicitUpstream};
  if (isExplicitUpstream) {
    loss.wasAudioLink = std::erase(audioPeers_, link) > 0;
    loss.wasTeacher = std::erase(connections_, link) > 0;
    teacherSources_.linkClosed(*link);
    if (explicitUpstreamPeer_ == link) explicitUpstreamPeer_.reset();
  } else {
    teacherSources_.linkClosed(*link);
    if (std::erase(handshakingLinks_, link) > 0) {
      isAtHandshakeCap_ = false;
      return;  // never announced, so nothing to say
    }
    loss.wasAudioLink = std::erase(audioPeers_, link) > 0;
    loss.wasTeacher = std::erase(connections_, link) > 0;
    // Closed to make room before its handshake ended.
    if (!loss.wasAudioLink && !loss.wasTeacher) return;
  }
  if (services_.onLinkLost) services_.onLinkLost(link, loss);
}

void TeacherLinks::markAudioLink(const std::shared_ptr<PeerLink>& link) {
  std::erase(connections_, link);
  if (std::find(audioPeers_.begin(), audioPeers_.end(), link) == audioPeers_.end()) {
    audioPeers_.push_back(link);
  }
}

bool TeacherLinks::commandAdmitted(const CommandMessage& message, const PeerLink& link) {
  bool changed = teacherSources_.commandAdmitted(link);
  if (message.type() == CommandType::hello || message.type() == CommandType::relayRegister) {
    changed = takeNamedSources(message, link) || changed;
  }
  return changed;
}

bool TeacherLinks::takeNamedSources(const CommandMessage& message, const PeerLink& link) {
  // Only a greeting or registration written as an object says anything of the sender's
  // multicast; a bare role word leaves what the link named before.
  const auto& payload = message.payload();
  if (!payload) return false;
  const auto registration =
      RelayRegisterPayload::fromJSONText(TextTrimming::trimmedWhitespaceAndNewlines(*payload));
  if (!registration) return false;
  return teacherSources_.linkNamed(link, registration->multicastSources);
}

// The links end without the loss procedure. Links still in their handshake go too, or they
// would finish it and turn up as teachers.
void TeacherLinks::dropAll() {
  std::vector<std::shared_ptr<PeerLink>> links = std::exchange(connections_, {});
  for (auto& link : std::exchange(audioPeers_, {})) links.push_back(std::move(link));
  for (auto& link : std::exchange(handshakingLinks_, {})) links.push_back(std::move(link));
  explicitUpstreamPeer_.reset();
  isAtHandshakeCap_ = false;
  for (const auto& link : links) {
    teacherSources_.linkClosed(*link);
    link->setCallbacks({});
    link->close();
  }
}

}  // namespace orvessa

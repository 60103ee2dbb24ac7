/*
 * Runs a relay between one upstream teacher link, an optional upstream audio link, and up to
 * maxDownstreams student links; new links wait as pending until their handshake gives them a role.
 * Every piece of state is guarded by stateLock_. Methods collect sends, closes, logs and callbacks
 * into an Actions list while holding the lock and run them after releasing it. Each link's
 * callbacks carry the generation current when they were installed, and start and stop bump
 * generation_, so events from an earlier run fail isCurrentLocked and are dropped. Stop and an
 * upstream loss clear the cached keyframes that registering students are sent.
 */
#include "relay/RelayEngine.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "control/DiagLog.h"
#include "control/PeerText.h"
#include "control/TextTrimming.h"
#include "control/RandomUUID.h"
#include "relay/RelayHandshakeAction.h"
#include "relay/RelayMessages.h"
#include "relay/RelayRegisterPayload.h"

namespace orvessa {

// What a student's registration still has to send and say once the lock is released.
struct RelayEngine::Registration {
  std::shared_ptr<PeerLink> link;
  std::string name;
  // The stream mode to announce with streamStart; set only while the teacher is streaming.
  std::optional<std::string> streamMode;
  // The cached keyframe's wire bytes, shared rather than copied; null when nothing is cached for
  // the student's tier.
  SharedBytes cachedIDR;
  // Completed by the answer to our own greeting: no helloAck of ours, the outbound line.
  bool viaHelloAck = false;
  // Where the teacher's multicast comes from, told to the student before its stream starts.
  std::vector<std::string> teacherSources;
  // The cached keyframe is older than the stream: the student waits for the teacher's next.
  bool asksTeacherForKeyframe = false;
};

namespace {

// Converts fractional seconds to nanoseconds; for example, 2.5 becomes 2,500,000,000 ns.
std::chrono::nanoseconds secondsToDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

// The multicast sources a greeting or registration written as an object names; none for a bare
// role word, which names nothing and changes nothing.
std::optional<std::vector<std::string>> namedSources(const CommandMessage& message) {
  // A message without a payload names no sources.
  if (!message.payload()) return std::nullopt;
  auto registration = RelayRegisterPayload::fromJSONText(
      TextTrimming::trimmedWhitespaceAndNewlines(*message.payload()));
  // A payload that does not parse as a registration object, such as a bare role word, gives none,
  // so the caller keeps the sources it has.
  if (!registration) return std::nullopt;
  return std::move(registration->multicastSources);
}

// The size of `message` as JSON on a link, or a lower bound of it when its texts alone are too
// large to pass on (so a 15 MiB command is not encoded just to be refused).
std::size_t relayedSize(const CommandMessage& message) {
  // The three texts are summed first because each contributes at least its own length to the
  // encoding.
  const std::size_t texts = message.senderID().size() + message.senderName().size() +
                            message.payload().value_or(std::string()).size();
  // Texts already over maxRelayedCommandBytes are refused whatever the encoding would add, so
  // their length is enough.
  if (texts > RelayEngine::maxRelayedCommandBytes) return texts;
  const auto encoded = message.encoded();
  // If encoding fails, the length of the texts stands in as the lower bound.
  return encoded ? encoded->size() : texts;
}

}  // namespace

// The engine must be owned by a shared_ptr, because start and installCallbacks take
// weak_from_this, which would otherwise be empty.
std::shared_ptr<RelayEngine> RelayEngine::make(std::string nodeID, std::string nodeName,
                                               QueueFactory& queues,
                                               std::shared_ptr<PeerNetwork> network,
                                               double telemetryInterval) {
  return std::shared_ptr<RelayEngine>(new RelayEngine(
      std::move(nodeID), std::move(nodeName), queues, std::move(network), telemetryInterval));
}

RelayEngine::RelayEngine(std::string nodeID, std::string nodeName, QueueFactory& queues,
                         std::shared_ptr<PeerNetwork> network, double telemetryInterval)
    : nodeID_(std::move(nodeID)),
      nodeName_(std::move(nodeName)),
      telemetryInterval_(secondsToDuration(std::max(telemetryInterval, minTelemetryInterval))),
      upstreamLivenessWindow_(std::max<std::chrono::nanoseconds>(upstreamLivenessWindow,
                                                                 3 * telemetryInterval_)),
      controlQueue_(queues.makeQueue(std::string(controlQueueLabel))),
      clock_(queues.clock()),
      network_(std::move(network)) {}

// Stopping on destruction closes every held link; discard clears each link's callbacks before
// closing it.
RelayEngine::~RelayEngine() { stop(); }

void RelayEngine::setCallbacks(Callbacks callbacks) {
  // The callbacks become one immutable shared object, so a reader copies the pointer under the
  // lock and can call through it after releasing the lock.
  auto shared = std::make_shared<const Callbacks>(std::move(callbacks));
  std::lock_guard guard(stateLock_);
  callbacks_ = std::move(shared);
}

// MARK: lifecycle

void RelayEngine::start() {
  std::uint64_t generation;
  std::uint16_t port;
  {
    std::lock_guard guard(stateLock_);
    // The owner never starts a running engine; doing so would orphan every link it holds.
    if (isRunning_) return;
    // Each start gets a fresh generation, which its timer and link callbacks carry.
    generation = ++generation_;
    isRunning_ = true;
    port = listenPort_;
    lastStatisticsLogAt_ = now();
  }
  std::weak_ptr<RelayEngine> weakSelf = weak_from_this();
  // The timer holds only a weak reference plus its generation, so it does nothing once the engine
  // is gone or a later stop has made the generation stale.
  auto timer = controlQueue_->postRepeating(telemetryInterval_, [weakSelf, generation] {
    if (auto self = weakSelf.lock()) self->emitTelemetryIfRunning(generation);
  });
  bool keep;
  {
    std::lock_guard guard(stateLock_);
    // The timer was posted without the lock. If stop (or stop then start) ran in between, the
    // generation no longer matches and this timer is cancelled instead of kept.
    keep = isRunning_ && generation_ == generation;
    if (keep) telemetryTimer_ = timer;
  }
  if (!keep) {
    timer.cancel();
    return;
  }
  log("RelayEngine 已啟動（中繼模式，監聽埠=" + std::to_string(port) + "）");
}

void RelayEngine::stop() {
  bool wasRunning;
  TimerHandle timer;
  std::vector<std::shared_ptr<PeerLink>> links;
  std::shared_ptr<const Callbacks> hooks;
  {
    std::lock_guard guard(stateLock_);
    wasRunning = isRunning_;
    isRunning_ = false;
    // Bumping the generation makes every link callback and timer of this run stale before the
    // links are closed.
    ++generation_;
    upstreamKeyframeRequestDeferred_ = false;  // its timer finds the generation gone
    isUpstreamStreaming_ = false;
    upstreamStreamMode_ = "unicast";
    timer = std::exchange(telemetryTimer_, {});
    if (upstreamPeer_) links.push_back(std::move(upstreamPeer_));
    if (upstreamAudioPeer_) links.push_back(std::move(upstreamAudioPeer_));
    upstreamPeer_.reset();
    upstreamAudioPeer_.reset();
    upstreamID_.reset();
    upstreamName_.reset();
    upstreamHeardAt_.reset();
    upstreamAudioID_.reset();
    upstreamAudioHeardAt_.reset();
    // Pending and downstream links are gathered so they can be closed outside the lock.
    for (auto& [key, entry] : pendingPeers_) links.push_back(std::move(entry.peer));
    for (auto& [key, entry] : downstreamPeers_) links.push_back(std::move(entry.peer));
    pendingPeers_.clear();
    downstreamPeers_.clear();
    clearStreamStateLocked();
    teacherSources_.reset();
    defaultDownstreamTier_ = StreamTier::primary;
    hooks = callbacks_;
  }
  timer.cancel();
  for (const auto& link : links) discard(link);
  // A stop on an engine that is not running still clears and closes everything, but it does not
  // report a topology change or log.
  if (!wasRunning) return;
  // Reports no upstream and zero downstreams.
  if (hooks->onTopologyChanged) hooks->onTopologyChanged(false, 0);
  log("RelayEngine 已停止中繼模式");
}

void RelayEngine::setListenPort(std::uint16_t port) {
  std::lock_guard guard(stateLock_);
  listenPort_ = port;
}

void RelayEngine::acceptConnection(AcceptedConnection connection) {
  // The peer address is read before the connection is moved into the link.
  const auto peerAddress = connection.socket.peerIPv4();
  acceptPeer(network_->acceptedLink(std::move(connection), controlQueue_), peerAddress);
}

void RelayEngine::acceptPeer(std::shared_ptr<PeerLink> link,
                             std::optional<std::uint32_t> peerAddress) {
  if (!link) return;
  std::shared_ptr<PeerLink> evicted;
  std::uint64_t generation = 0;
  bool running;
  {
    std::lock_guard guard(stateLock_);
    running = isRunning_;
    if (running) {
      generation = generation_;
      // Only inbound pending links count toward the cap; outbound ones that the relay dialled
      // itself are never evicted here.
      std::size_t inbound = 0;
      auto oldest = pendingPeers_.end();
      for (auto it = pendingPeers_.begin(); it != pendingPeers_.end(); ++it) {
        if (it->second.isOutbound) continue;
        ++inbound;
        if (oldest == pendingPeers_.end() || it->second.sequence < oldest->second.sequence) {
          oldest = it;
        }
      }
      // At the cap, the inbound pending link with the smallest sequence (the oldest) is evicted to
      // make room. For example, with a cap of 8 and 8 waiting, the first of them is closed and the
      // new link is kept.
      if (inbound >= maxPendingInboundLinks) {
        evicted = std::move(oldest->second.peer);
        pendingPeers_.erase(oldest);
      }
      RelayPendingPeer entry;
      entry.peer = link;
      // A new link starts on the current default tier, which promoteDownstreamLocked carries over.
      entry.tier = defaultDownstreamTier_;
      entry.sequence = nextPendingSequence_++;
      entry.address = peerAddress;
      pendingPeers_[link.get()] = std::move(entry);
    }
  }
  if (!running) {
    // A link arriving while the engine is stopped is closed without ever getting callbacks.
    link->close();
    return;
  }
  if (evicted) discard(evicted);
  // Callbacks are installed before start so that no event from the link is missed; the relay's
  // greeting goes out after start.
  installCallbacks(link, generation);
  link->start();
  link->send(CommandMessage::hello(PeerNodeRole::relay, nodeID_, nodeName_));
}

void RelayEngine::installCallbacks(const std::shared_ptr<PeerLink>& link,
                                   std::uint64_t generation) {
  // The closures hold only weak references, so neither the link nor the engine keeps the other
  // alive. An event arriving after either is gone is dropped.
  std::weak_ptr<RelayEngine> weakSelf = weak_from_this();
  std::weak_ptr<PeerLink> weakLink = link;
  PeerLink::Callbacks callbacks;
  callbacks.onCommand = [weakSelf, weakLink, generation](const CommandMessage& message) {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (self && link) self->linkCommand(link, message, generation);
  };
  callbacks.onFrame = [weakSelf, weakLink, generation](Bytes data) {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (self && link) self->handleVideoFrame(std::move(data), LinkEvent{link.get(), generation});
  };
  callbacks.onFZT2 = [weakSelf, weakLink, generation](Bytes data) {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (self && link) self->handleTieredPacket(std::move(data), LinkEvent{link.get(), generation});
  };
  callbacks.onSoundCast = [weakSelf, weakLink, generation](Bytes data) {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (self && link) self->handleSoundCast(std::move(data), LinkEvent{link.get(), generation});
  };
  callbacks.onKeyframeNeeded = [weakSelf, weakLink, generation] {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (self && link) self->congestionReported(link.get(), generation);
  };
  callbacks.onConnectionLost = [weakSelf, weakLink, generation] {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (self && link) self->linkLost(link, generation);
  };
  callbacks.onStateChange = [weakSelf, weakLink, generation](const TransportState& state) {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    // Only a ready state with a known IPv4 address is passed on; other states are ignored here.
    if (self && link && state.isReady()) self->linkReady(link, state.peerIPv4, generation);
  };
  link->setCallbacks(std::move(callbacks));
}

void RelayEngine::discard(const std::shared_ptr<PeerLink>& link) {
  // Without its callbacks first, a link the engine closes itself would report its own loss.
  link->setCallbacks({});
  link->close();
}

void RelayEngine::linkReady(const std::shared_ptr<PeerLink>& link,
                            std::optional<std::uint32_t> peerIPv4, std::uint64_t generation) {
  if (!peerIPv4) return;
  Actions after;
  {
    std::lock_guard guard(stateLock_);
    // Only the teacher's link address matters: it is recorded as a source the teacher is reached
    // from.
    if (!isCurrentLocked(generation) || link != upstreamPeer_) return;
    teacherSources_.teacherReached(*peerIPv4);
    tellTeacherSourcesLocked(after);
  }
  run(after);
}

void RelayEngine::tellTeacherSourcesLocked(Actions& after) {
  // The change is taken even when no student is connected, so it is never sent later. A student
  // that registers afterwards gets teacherSources_.current() from promoteDownstreamLocked instead.
  auto change = teacherSources_.takeChange();
  if (!change || downstreamPeers_.empty()) return;
  // The message itself is made after the lock (its tag reads the classroom settings). A teacher
  // re-greeting in a loop must not pile messages up for a student that stopped reading, any
  // more than its commands may: each student is checked for room for a bound of its size (the
  // envelope adds its keys, a timestamp and a tag to the texts).
  const std::size_t size = teacherSourcesPayload(*change).size() +
                           2 * (nodeID_.size() + nodeName_.size()) + maxEnvelopeBytes;
  std::vector<std::shared_ptr<PeerLink>> students;
  for (const auto& [key, entry] : downstreamPeers_) {
    // A student without room for `size` bytes gets no message for this change.
    if (hasRoomForCommandLocked(*entry.peer, entry.name, size, after)) {
      students.push_back(entry.peer);
    }
  }
  // The message is built once, after the lock is released, and the same message is sent to each
  // chosen student.
  after.push_back([this, sources = std::move(*change), students = std::move(students)] {
    const auto message = teacherSourcesMessage(sources);
    for (const auto& student : students) student->send(message);
  });
}

std::string RelayEngine::teacherSourcesPayload(const std::vector<std::string>& sources) const {
  RelayRegisterPayload registration;
  registration.role = PeerNodeRole::relay;
  registration.nodeID = nodeID_;
  registration.nodeName = nodeName_;
  registration.multicastSources = sources;
  // A name that is no valid UTF-8 cannot be JSON: the bare role word then, which names nothing.
  return CommandMessage::encodeJSONPayload(registration.toJSON())
      .value_or(std::string(roleText(PeerNodeRole::relay)));
}

CommandMessage RelayEngine::teacherSourcesMessage(const std::vector<std::string>& sources) const {
  return CommandMessage(CommandType::relayRegister, nodeID_, nodeName_,
                        teacherSourcesPayload(sources));
}

void RelayEngine::linkLost(const std::shared_ptr<PeerLink>& link, std::uint64_t generation) {
  std::optional<std::string> line;
  Actions after;
  {
    std::lock_guard guard(stateLock_);
    if (!isCurrentLocked(generation)) return;
    // Losing the teacher clears its identity, its streaming flag and the keyframe cache, since
    // later frames belong to a new stream. Students stay connected and are told the changed
    // sources.
    if (link == upstreamPeer_) {
      const std::string name = upstreamName_.value_or("教師端");
      upstreamPeer_.reset();
      upstreamID_.reset();
      upstreamName_.reset();
      upstreamHeardAt_.reset();
      isUpstreamStreaming_ = false;
      clearStreamStateLocked();
      teacherSources_.teacherGone();
      tellTeacherSourcesLocked(after);
      line = "RelayEngine 上游連線中斷（" + PeerText::forLog(name) + "）";
    } else if (link == upstreamAudioPeer_) {
      upstreamAudioPeer_.reset();
      upstreamAudioID_.reset();
      upstreamAudioHeardAt_.reset();
    } else if (pendingPeers_.erase(link.get()) > 0) {
      // Never greeted: nobody to tell.
    } else if (auto it = downstreamPeers_.find(link.get()); it != downstreamPeers_.end()) {
      line = "RelayEngine 下游節點離線（" + PeerText::forLog(it->second.name) + "）";
      downstreamPeers_.erase(it);
    }
  }
  run(after);
  // Only an upstream or downstream loss logs and reports a topology change.
  if (!line) return;
  log(*line);
  notifyTopologyChanged();
}

// MARK: handshake

void RelayEngine::linkCommand(const std::shared_ptr<PeerLink>& link, const CommandMessage& message,
                              std::uint64_t generation) {
  // A loop-rejected answer is handled before anything else, so the link is dropped whatever role
  // it held.
  if (message.isLoopRejected()) {
    rejectAndCloseLoopPeer(link, "收到對方 loop-rejected 回應", generation);
    return;
  }
  {
    std::lock_guard guard(stateLock_);
    // Any command from the teacher refreshes its liveness time, which upstreamAliveLocked compares
    // with the liveness window.
    if (isCurrentLocked(generation) && link == upstreamPeer_) upstreamHeardAt_ = now();
  }
  switch (message.type()) {
    case CommandType::hello:
    case CommandType::relayRegister:
      handshake(link, message, generation);
      return;
    case CommandType::helloAck:
      helloAckReceived(link, generation);
      return;
    default:
      break;
  }
  // The size is worked out outside the lock, because encoding a large command can take a while.
  const std::size_t size = relayedSize(message);
  Actions after;
  {
    std::lock_guard guard(stateLock_);
    if (!isCurrentLocked(generation)) return;
    if (link == upstreamPeer_) {
      // Commands from links that are neither upstream nor downstream, such as pending or audio
      // links, are dropped.
      upstreamCommandLocked(message, size, generation, after);
    } else if (auto* downstream = downstreamForLocked(link.get())) {
      downstreamCommandLocked(*downstream, message, size, after);
    }
  }
  run(after);
}

void RelayEngine::handshake(const std::shared_ptr<PeerLink>& link, const CommandMessage& message,
                            std::uint64_t generation) {
  const bool isHello = message.type() == CommandType::hello;
  // A hello whose trimmed payload is "audio" in any letter case claims the audio link; for
  // example, " Audio\n" qualifies.
  if (isHello && message.payload() &&
      TextTrimming::asciiLowercased(TextTrimming::trimmedWhitespaceAndNewlines(
          *message.payload())) == "audio") {
    adoptAudioLink(link, message, generation);
    return;
  }
  const auto role = RelayMessages::declaredRole(message);
  const auto sender = PeerText::forLog(message.senderName());
  // What the relay keeps of the sender's identity: a megabyte of name costs no more than a line.
  const std::string senderID = PeerText::cut(message.senderID());
  const std::string senderName = PeerText::cut(message.senderName());
  // A peer that declares itself a relay is refused as a loop, as is a peer using this node's own
  // ID.
  if (role == PeerNodeRole::relay) {
    rejectAndCloseLoopPeer(link, "節點角色=relay sender=" + sender, generation);
    return;
  }
  if (!message.senderID().empty() && message.senderID() == nodeID_) {
    const std::string roleName = role ? std::string(roleText(*role)) : "self";
    rejectAndCloseLoopPeer(link, "節點角色=" + roleName + " sender=" + sender, generation);
    return;
  }
  Actions after;
  {
    std::lock_guard guard(stateLock_);
    if (!isCurrentLocked(generation)) return;
    auto* pending = pendingForLocked(link.get());
    auto* downstream = downstreamForLocked(link.get());
    // The handshake facts are gathered under the lock, and decideHandshake turns them into a
    // single action.
    const RelayHandshakeFacts facts{
        .role = role,
        .isHello = isHello,
        .isUpstream = link == upstreamPeer_,
        .isAudioLink = link == upstreamAudioPeer_,
        .hasPending = pending != nullptr,
        .pendingIsOutbound = pending && pending->isOutbound,
        .hasDownstream = downstream != nullptr,
        .otherUpstreamAlive = upstreamPeer_ && upstreamPeer_ != link && upstreamAliveLocked(),
        .sameTeacherIdentity = !senderID.empty() && upstreamID_ == senderID,
        .downstreamsFull = downstreamPeers_.size() >= maxDownstreams,
    };
    switch (decideHandshake(facts)) {
      case RelayHandshakeAction::refreshUpstream:
        // A re-greeting keeps the stored ID and name where the new message leaves them empty.
        if (!senderID.empty()) upstreamID_ = senderID;
        if (!senderName.empty()) upstreamName_ = senderName;
        after.push_back([this, link] { link->send(helloAck()); });
        // Only a greeting written as an object changes the teacher's named sources; a bare role
        // word leaves them as they are.
        if (auto named = namedSources(message)) {
          teacherSources_.teacherNamed(std::move(*named));
          tellTeacherSourcesLocked(after);
        }
        break;
      case RelayHandshakeAction::promoteUpstream: {
        // The pending entry's accepted address is passed on when the link was pending; otherwise
        // none is passed.
        teacherSources_.teacherLinked(pending ? pending->address : std::nullopt,
                                      namedSources(message).value_or(std::vector<std::string>{}));
        pendingPeers_.erase(link.get());
        auto previous = std::exchange(upstreamPeer_, link);
        // When the same link is promoted again, it must not be discarded as the previous one.
        if (previous == link) previous.reset();
        upstreamID_ = senderID.empty() ? std::nullopt : std::optional(senderID);
        upstreamName_ = senderName.empty() ? std::string("Teacher") : senderName;
        upstreamHeardAt_ = now();
        const std::string name = *upstreamName_;
        after.push_back([this, link, previous, name] {
          if (previous) discard(previous);
          link->send(helloAck());
          log("RelayEngine 上游教師已註冊：" + PeerText::forLog(name));
          notifyTopologyChanged();
        });
        tellTeacherSourcesLocked(after);
        break;
      }
      case RelayHandshakeAction::refreshDownstream:
        if (!senderID.empty()) downstream->id = senderID;
        if (!senderName.empty()) downstream->name = senderName;
        after.push_back([this, link] { link->send(helloAck()); });
        break;
      case RelayHandshakeAction::promoteDownstream: {
        // The ID comes from the sender, otherwise from the ID an outbound pending entry expected,
        // otherwise it is left empty so promoteDownstreamLocked generates a random one.
        std::string id = !senderID.empty()                         ? senderID
                         : pending && pending->expectedID          ? *pending->expectedID
                                                                   : std::string();
        std::string name = !senderName.empty()                     ? senderName
                           : pending && pending->expectedName      ? *pending->expectedName
                                                                   : std::string("Student");
        finishRegistration(after,
                           promoteDownstreamLocked(link, std::move(id), std::move(name), false));
        break;
      }
      case RelayHandshakeAction::refuseTeacher: {
        pendingPeers_.erase(link.get());
        const std::string line = "RelayEngine 拒絕另一教師接管上游（sender=" + sender + "，id=" +
                                 PeerText::forLog(senderID) + "）：現任教師 " +
                                 PeerText::forLog(upstreamName_.value_or("教師端")) + " 仍在線";
        // The refused link is discarded and the line is logged at a rate limited per key, so a
        // teacher retrying in a loop does not flood the log.
        after.push_back([this, link, line] {
          discard(link);
          logLimited("teacher-claim", line);
        });
        break;
      }
      case RelayHandshakeAction::refuseDownstream:
        pendingPeers_.erase(link.get());
        after.push_back([this, link, sender] {
          discard(link);
          logLimited("downstream-cap", "RelayEngine 下游節點已達上限（" +
                                           std::to_string(maxDownstreams) + "），拒絕：" + sender);
        });
        break;
      case RelayHandshakeAction::ignore:
        // Ignoring sends no reply and runs no actions at all.
        return;
    }
  }
  run(after);
}

void RelayEngine::adoptAudioLink(const std::shared_ptr<PeerLink>& link,
                                 const CommandMessage& message, std::uint64_t generation) {
  // The ID is cut so that a very large sender ID is not kept whole.
  const std::string senderID = PeerText::cut(message.senderID());
  std::shared_ptr<PeerLink> previous;
  bool refused;
  {
    std::lock_guard guard(stateLock_);
    if (!isCurrentLocked(generation)) return;
    // A student calling its link the teacher's audio would have its sound sent to the whole
    // room: only a link that has no role yet can become the audio link.
    if (link == upstreamPeer_ || downstreamForLocked(link.get())) return;
    // Nor may a stranger take over the sound the teacher is sending: while the audio link carries
    // sound, only the identity that opened it (or the teacher's) may open another.
    const bool carriesSound = upstreamAudioPeer_ && upstreamAudioPeer_ != link &&
                              !upstreamAudioPeer_->isClosedState() && upstreamAudioHeardAt_ &&
                              now() - *upstreamAudioHeardAt_ < upstreamLivenessWindow_;
    const bool isKnown =
        !senderID.empty() && (senderID == upstreamAudioID_ || senderID == upstreamID_);
    // A refused claimant leaves the pending set without becoming the audio link.
    refused = carriesSound && !isKnown;
    pendingPeers_.erase(link.get());
    if (!refused) {
      previous = std::exchange(upstreamAudioPeer_, link);
      upstreamAudioID_ = senderID.empty() ? std::nullopt : std::optional(senderID);
      // The heard time is cleared, so this link does not count as carrying sound until that time
      // is set again.
      upstreamAudioHeardAt_.reset();
      if (previous == link) previous.reset();
    }
  }
  if (refused) {
    discard(link);
    logLimited("audio-claim", "RelayEngine 拒絕另一音訊連線接管（sender=" +
                                  PeerText::forLog(message.senderName()) + "，id=" +
                                  PeerText::forLog(senderID) + "）：目前音訊連線仍在傳送");
    return;
  }
  if (previous) discard(previous);
  link->send(helloAck());
}

void RelayEngine::sendUpstream(const CommandMessage& message) {
  // The link is copied under the lock and sent to outside it. With no teacher linked, the message
  // is dropped.
  std::shared_ptr<PeerLink> upstream;
  {
    std::lock_guard guard(stateLock_);
    upstream = upstreamPeer_;
  }
  if (upstream) upstream->send(message);
}

void RelayEngine::helloAckReceived(const std::shared_ptr<PeerLink>& link,
                                   std::uint64_t generation) {
  Actions after;
  {
    std::lock_guard guard(stateLock_);
    if (!isCurrentLocked(generation)) return;
    auto* pending = pendingForLocked(link.get());
    // Only a pending link the relay dialled itself becomes a student on the answer to its own
    // greeting.
    if (!pending || !pending->isOutbound) return;
    std::string id = pending->expectedID.value_or("");
    std::string name = pending->expectedName.value_or("Student");
    // The downstream cap applies here just as it does to inbound students.
    if (downstreamPeers_.size() >= maxDownstreams) {
      pendingPeers_.erase(link.get());
      after.push_back([this, link, name] {
        discard(link);
        logLimited("downstream-cap", "RelayEngine 下游節點已達上限（" +
                                         std::to_string(maxDownstreams) + "），拒絕：" +
                                         PeerText::forLog(name));
      });
    } else {
      finishRegistration(after,
                         promoteDownstreamLocked(link, std::move(id), std::move(name), true));
    }
  }
  run(after);
}

RelayEngine::Registration RelayEngine::promoteDownstreamLocked(
    const std::shared_ptr<PeerLink>& link, std::string id, std::string name, bool viaHelloAck) {
  RelayDownstreamPeer entry;
  entry.peer = link;
  entry.id = id.empty() ? randomUUID() : std::move(id);
  entry.name = name.empty() ? std::string("Student") : std::move(name);
  entry.tier = defaultDownstreamTier_;
  // A pending entry passes its tier, direction and address on to the student entry.
  if (auto it = pendingPeers_.find(link.get()); it != pendingPeers_.end()) {
    entry.tier = it->second.tier;
    entry.isOutbound = it->second.isOutbound;
    entry.host = it->second.host;
    entry.port = it->second.port;
    pendingPeers_.erase(it);
  }
  Registration registration{link, entry.name, std::nullopt, nullptr, viaHelloAck};
  // With a cached keyframe, the student is sent it at once. If the keyframe predates the current
  // stream and a teacher is linked, the student still needs a keyframe, so one is asked of the
  // teacher. Without any cached keyframe, the student waits for the next one.
  if (const auto* cached = keyframes_.candidateFor(entry.tier)) {
    // Even an old keyframe shows a picture at once; only a current one lets it go on from there.
    registration.asksTeacherForKeyframe = upstreamPeer_ && !keyframes_.currentFor(entry.tier);
    entry.needsIDR = registration.asksTeacherForKeyframe;
    entry.lastCachedIDRServedAt = now();
    ++statistics_.cachedIDRsServed;
    registration.cachedIDR = cached->wireData;
  } else {
    entry.needsIDR = true;
  }
  // streamMode is set only while the teacher is streaming, so an idle relay sends no streamStart.
  if (isUpstreamStreaming_) registration.streamMode = upstreamStreamMode_;
  registration.teacherSources = teacherSources_.current();
  downstreamPeers_[link.get()] = std::move(entry);
  return registration;
}

void RelayEngine::finishRegistration(Actions& after, const Registration& registration) {
  after.push_back([this, registration] {
    const auto& link = registration.link;
    // A student completed by the answer to our own greeting gets no helloAck.
    if (!registration.viaHelloAck) link->send(helloAck());
    // The order of sends is fixed: sources, then streamStart, then the keyframe, so the student
    // knows the multicast sources before its stream begins.
    if (!registration.teacherSources.empty()) {
      link->send(teacherSourcesMessage(registration.teacherSources));
    }
    if (registration.streamMode) {
      link->send(CommandMessage(CommandType::streamStart, nodeID_, nodeName_,
                                *registration.streamMode));
    }
    if (registration.cachedIDR) link->sendPrepackedFrame(registration.cachedIDR, true, true);
    const auto name = PeerText::forLog(registration.name);
    log(registration.viaHelloAck ? "RelayEngine 出站下游連線已就緒：" + name
                                 : "RelayEngine 下游節點已註冊：" + name);
    notifyTopologyChanged();
  });
  // The keyframe request to the teacher is queued while the lock is still held, after the
  // student's own sends.
  if (registration.asksTeacherForKeyframe) upstreamKeyframeRequestLocked(after);
}

void RelayEngine::rejectAndCloseLoopPeer(const std::shared_ptr<PeerLink>& link,
                                         const std::string& reason, std::uint64_t generation) {
  bool isStale;
  bool topologyChanged = false;
  {
    std::lock_guard guard(stateLock_);
    // Only the generation is compared here, not whether the engine is running; after stop, the
    // bumped generation already makes it stale.
    isStale = generation != generation_;
    if (!isStale) {
      pendingPeers_.erase(link.get());
      if (downstreamPeers_.erase(link.get()) > 0) topologyChanged = true;
      if (link == upstreamPeer_) {
        upstreamPeer_.reset();
        upstreamID_.reset();
        upstreamName_.reset();
        upstreamHeardAt_.reset();
        topologyChanged = true;
      }
      if (link == upstreamAudioPeer_) {
        upstreamAudioPeer_.reset();
        upstreamAudioID_.reset();
        upstreamAudioHeardAt_.reset();
      }
    }
  }
  if (isStale) {
    // A stale link is just closed: its role belongs to a run that no longer exists.
    link->close();
    return;
  }
  // Callbacks are cleared first so that closing the link does not also come back as a loss through
  // linkLost.
  link->setCallbacks({});
  link->sendAndClose(CommandMessage::loopRejectedAck(nodeID_, nodeName_));
  log("RelayEngine 拒絕環路連線（" + reason + "）");
  if (topologyChanged) notifyTopologyChanged();
}

// MARK: reading the state

bool RelayEngine::isCurrentLocked(std::uint64_t generation) const {
  return isRunning_ && generation == generation_;
}

bool RelayEngine::upstreamAliveLocked() const {
  // The teacher counts as alive only while its link is open and it was heard within the liveness
  // window. For example, with a 30 s window, a teacher last heard 31 s ago is not alive.
  return upstreamPeer_ && !upstreamPeer_->isClosedState() && upstreamHeardAt_ &&
         now() - *upstreamHeardAt_ < upstreamLivenessWindow_;
}

RelayPendingPeer* RelayEngine::pendingForLocked(const PeerLink* link) {
  auto it = pendingPeers_.find(link);
  return it == pendingPeers_.end() ? nullptr : &it->second;
}

RelayDownstreamPeer* RelayEngine::downstreamForLocked(const PeerLink* link) {
  auto it = downstreamPeers_.find(link);
  return it == downstreamPeers_.end() ? nullptr : &it->second;
}

bool RelayEngine::isExpectedLocked(const std::string& peerID) const {
  // An empty ID never matches, so students without an identity are never reported as expected.
  if (peerID.empty()) return false;
  for (const auto& [key, entry] : downstreamPeers_) {
    if (entry.id == peerID) return true;
  }
  for (const auto& [key, entry] : pendingPeers_) {
    if (entry.expectedID == peerID) return true;
  }
  return false;
}

std::size_t RelayEngine::outboundCountLocked() const {
  std::size_t count = 0;
  for (const auto& [key, entry] : downstreamPeers_) count += entry.isOutbound ? 1 : 0;
  for (const auto& [key, entry] : pendingPeers_) count += entry.isOutbound ? 1 : 0;
  return count;
}

RelayEngine::Topology RelayEngine::topologyLocked() const {
  // Only downstreams whose handshake completed are counted, and the upstream counts as connected
  // only while its link is open.
  const auto count = std::count_if(downstreamPeers_.begin(), downstreamPeers_.end(),
                                   [](const auto& item) { return item.second.handshakeCompleted; });
  return {upstreamPeer_ && !upstreamPeer_->isClosedState(), static_cast<std::int64_t>(count)};
}

RelayEngine::TelemetrySnapshot RelayEngine::snapshotTelemetry() const {
  std::lock_guard guard(stateLock_);
  return snapshotLocked();
}

RelayEngine::TelemetrySnapshot RelayEngine::snapshotLocked() const {
  const auto topology = topologyLocked();
  // Unlike the topology, the downstream count here includes every downstream entry.
  return {nodeID_,
          nodeName_,
          topology.upstreamConnected,
          static_cast<std::int64_t>(downstreamPeers_.size()),
          statistics_.videoFramesForwarded,
          statistics_.audioPacketsForwarded,
          statistics_.controlMessagesForwarded,
          statistics_.cachedIDRsServed,
          statistics_.congestedEvents};
}

RelayTelemetryPayload RelayEngine::buildTelemetryPayload() const {
  std::lock_guard guard(stateLock_);
  return payloadLocked(topologyLocked().upstreamConnected,
                       static_cast<std::int64_t>(downstreamPeers_.size()));
}

RelayTelemetryPayload RelayEngine::payloadLocked(bool upstreamConnected,
                                                 std::int64_t downstreamCount) const {
  RelayTelemetryPayload payload;
  payload.relayID = nodeID_;
  payload.relaySlot = relaySlot_;
  payload.upstreamConnected = upstreamConnected;
  payload.downstreamCount = downstreamCount;
  payload.forwardedVideoFrames = statistics_.videoFramesForwarded;
  payload.forwardedAudioPackets = statistics_.audioPacketsForwarded;
  payload.controlMessagesForwarded = statistics_.controlMessagesForwarded;
  payload.droppedVideoFrames = 0;
  payload.cachedIDRsServed = statistics_.cachedIDRsServed;
  payload.congestedEvents = statistics_.congestedEvents;
  // The telemetry timestamp uses wall-clock milliseconds since the epoch, while liveness uses the
  // monotonic clock.
  payload.timestampMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wallNow().time_since_epoch())
          .count());
  return payload;
}

RelayStageStatistics RelayEngine::statistics() const {
  std::lock_guard guard(stateLock_);
  auto result = statistics_;
  for (const auto& [key, entry] : downstreamPeers_) {
    // Only students that actually missed frames are listed, each as a name and a count, sorted.
    if (entry.framesWithheld > 0) result.withheldPerDownstream.emplace_back(entry.name, entry.framesWithheld);
  }
  std::sort(result.withheldPerDownstream.begin(), result.withheldPerDownstream.end());
  return result;
}

StreamTier RelayEngine::currentDefaultTier() const {
  std::lock_guard guard(stateLock_);
  return defaultDownstreamTier_;
}

bool RelayEngine::isUpstreamPeer(const PeerLink& link) const {
  std::lock_guard guard(stateLock_);
  return upstreamPeer_.get() == &link;
}

std::optional<std::string> RelayEngine::currentUpstreamName() const {
  std::lock_guard guard(stateLock_);
  return upstreamName_;
}

std::size_t RelayEngine::cachedIDRCount() const {
  std::lock_guard guard(stateLock_);
  return keyframes_.count();
}

std::uint64_t RelayEngine::currentGeneration() const {
  std::lock_guard guard(stateLock_);
  return generation_;
}

std::vector<RelayEngine::DownstreamInfo> RelayEngine::downstreamSnapshot() const {
  std::vector<DownstreamInfo> result;
  {
    std::lock_guard guard(stateLock_);
    for (const auto& [key, entry] : downstreamPeers_) {
      result.push_back({entry.id, entry.name, !entry.peer->isClosedState(),
                        entry.congestionCount});
    }
  }
  // The stable sort keeps students with equal names in the map's order.
  std::stable_sort(result.begin(), result.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return result;
}

bool RelayEngine::isLoopbackHost(std::string_view host) {
  const auto word =
      TextTrimming::asciiLowercased(TextTrimming::trimmedWhitespaceAndNewlines(host));
  // Only these four spellings count as loopback, compared after trimming and lowering the letter
  // case; for example, " LocalHost " matches.
  return word == "127.0.0.1" || word == "localhost" || word == "::1" || word == "[::1]";
}

// MARK: shared helpers

void RelayEngine::clearStreamStateLocked() {
  // Clears the cached keyframes and the record of tiers already logged, so a new stream starts
  // fresh.
  keyframes_.clear();
  loggedFZT2Tiers_.clear();
}

// Liveness and rate limits use monotonic time, which wall-clock changes do not move.
std::chrono::nanoseconds RelayEngine::now() const { return clock_.monotonicNow(); }

std::shared_ptr<const RelayEngine::Callbacks> RelayEngine::callbacks() const {
  std::lock_guard guard(stateLock_);
  return callbacks_;
}

void RelayEngine::notifyTopologyChanged() {
  Topology topology;
  std::shared_ptr<const Callbacks> hooks;
  {
    std::lock_guard guard(stateLock_);
    // The topology is read under the lock and reported outside it, so the callback may call back
    // into the engine.
    topology = topologyLocked();
    hooks = callbacks_;
  }
  if (hooks->onTopologyChanged) {
    hooks->onTopologyChanged(topology.upstreamConnected, topology.downstreamCount);
  }
}

void RelayEngine::logLimited(const std::string& key, const std::string& line) {
  // Each key is limited separately, so a flood of one kind of line does not suppress the others.
  if (capLines_.admits(key, now())) log(line);
}

void RelayEngine::log(const std::string& line) const {
  DiagLog::log(line);
  const auto hooks = callbacks();
  if (hooks->onLog) hooks->onLog(line);
}

void RelayEngine::run(Actions& actions) {
  // The actions run in the order they were queued, which keeps a link's sends in order.
  for (auto& action : actions) action();
}

CommandMessage RelayEngine::helloAck() const {
  return CommandMessage::helloAck(PeerNodeRole::relay, nodeID_, nodeName_);
}

}  // namespace orvessa

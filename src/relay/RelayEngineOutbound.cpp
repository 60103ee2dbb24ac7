// RelayEngine: the links this node dials itself (to its teacher, to the students the teacher
// assigns) and the assignments and removals that open and close them.

#include <arpa/inet.h>

#include <set>

#include "control/PeerText.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayEngine.h"
#include "relay/RelayMessages.h"
#include "relay/RelayRegisterPayload.h"

namespace orvessa {

void RelayEngine::connectUpstream(const std::string& host, std::uint16_t port) {
  std::uint16_t ownPort;
  {
    std::lock_guard guard(stateLock_);
    ownPort = listenPort_;
  }
  if (ownPort != 0 && ownPort == port && isLoopbackHost(host)) {
    log("RelayEngine 拒絕上行環路自連（" + PeerText::forLog(host) + ":" + std::to_string(port) +
        "）");
    return;
  }
  // Made before taking the lock: nothing but a link's own state lock is taken under it.
  auto link = network_->outgoingLink(host, port, controlQueue_);
  std::shared_ptr<PeerLink> previous;
  std::uint64_t generation;
  Actions after;
  {
    std::lock_guard guard(stateLock_);
    if (!isRunning_) return;
    generation = generation_;
    previous = std::exchange(upstreamPeer_, link);
    upstreamID_.reset();
    upstreamName_.reset();
    upstreamHeardAt_ = now();  // this node chose it; it has the window to speak
    // A dotted target is where the teacher is; a name is known once the link reaches it.
    in_addr target{};
    teacherSources_.teacherLinked(
        ::inet_pton(AF_INET, host.c_str(), &target) == 1 ? std::optional(target.s_addr)
                                                         : std::nullopt,
        {});
    tellTeacherSourcesLocked(after);
  }
  run(after);
  if (previous) discard(previous);
  installCallbacks(link, generation);
  link->start();
  link->send(CommandMessage::hello(PeerNodeRole::relay, nodeID_, nodeName_));
  RelayRegisterPayload registration;
  registration.role = PeerNodeRole::relay;
  registration.nodeID = nodeID_;
  registration.nodeName = nodeName_;
  if (ownPort != 0) registration.listenPort = ownPort;
  link->send(RelayMessages::relayRegister(registration, nodeID_, nodeName_));
  notifyTopologyChanged();
}

void RelayEngine::connectDownstream(const std::string& host, std::uint16_t port,
                                    std::optional<std::string> peerID,
                                    std::optional<std::string> name, StreamTier tier) {
  if (peerID && peerID->empty()) peerID.reset();
  // Names the teacher gave are kept as a student's own would be: cut to what a node stores.
  if (peerID) peerID = PeerText::cut(*peerID);
  if (name) name = PeerText::cut(*name);
  if (peerID && *peerID == nodeID_) {
    log("RelayEngine 拒絕環路自連（peerID=" + PeerText::forLog(*peerID) + "）");
    return;
  }
  std::uint16_t ownPort;
  bool isAtCap;
  {
    std::lock_guard guard(stateLock_);
    if (!isRunning_) return;
    ownPort = listenPort_;
    if (peerID && isExpectedLocked(*peerID)) return;
    // Each dial holds a socket and a pending entry until the student answers or is lost; a
    // teacher (or whoever speaks as one) naming thousands of students must not hold them all.
    isAtCap = outboundCountLocked() >= maxOutboundDownstreams;
  }
  if (port != 0 && port == ownPort && isLoopbackHost(host)) {
    log("RelayEngine 拒絕環路自連（本機監聽埠=" + std::to_string(port) + "）");
    return;
  }
  if (isAtCap) {
    if (!capLines_.admits("outbound-cap", now())) return;
    log("RelayEngine 出站下游連線已達上限（" + std::to_string(maxOutboundDownstreams) +
        "），略過：" + PeerText::forLog(peerID.value_or(host)));
    return;
  }
  // Made outside the lock, so the checks are made again before the link is kept.
  auto link = network_->outgoingLink(host, port, controlQueue_);
  std::uint64_t generation;
  {
    std::lock_guard guard(stateLock_);
    if (!isRunning_ || (peerID && isExpectedLocked(*peerID))) return;
    isAtCap = outboundCountLocked() >= maxOutboundDownstreams;
    if (!isAtCap) {
      generation = generation_;
      RelayPendingPeer entry;
      entry.peer = link;
      entry.isOutbound = true;
      entry.expectedID = peerID;
      entry.expectedName = name;
      entry.tier = tier;
      entry.host = host;
      entry.port = port;
      entry.sequence = nextPendingSequence_++;
      pendingPeers_[link.get()] = std::move(entry);
    }
  }
  if (isAtCap) return;
  installCallbacks(link, generation);
  link->start();
  link->send(CommandMessage::hello(PeerNodeRole::relay, nodeID_, nodeName_));
}

void RelayEngine::handleAssignCommand(const CommandMessage& message,
                                      std::optional<std::uint64_t> expectedGeneration) {
  const auto payload = CommandMessage::decodeJSONPayload<RelayAssignPayload>(message.payload());
  if (!payload) return;
  std::vector<std::shared_ptr<PeerLink>> removed;
  std::vector<RelayDownstreamTarget> planned;
  {
    std::lock_guard guard(stateLock_);
    if ((expectedGeneration && *expectedGeneration != generation_) || !isRunning_) return;
    relaySlot_ = payload->relaySlot;
    if (payload->replaceExisting) {
      std::set<std::string> wanted;
      for (const auto& target : payload->targets) wanted.insert(PeerText::cut(target.peerID));
      std::erase_if(downstreamPeers_, [&](auto& item) {
        if (!item.second.isOutbound || wanted.contains(item.second.id)) return false;
        removed.push_back(std::move(item.second.peer));
        return true;
      });
      std::erase_if(pendingPeers_, [&](auto& item) {
        const auto& entry = item.second;
        if (!entry.isOutbound || !entry.expectedID || wanted.contains(*entry.expectedID)) {
          return false;
        }
        removed.push_back(std::move(item.second.peer));
        return true;
      });
    }
    for (const auto& target : payload->targets) {
      if (target.peerID == nodeID_ || isExpectedLocked(PeerText::cut(target.peerID))) continue;
      if (!target.host || target.host->empty() || !target.port || *target.port == 0) continue;
      // No host name is longer (a DNS name has at most 253 bytes); it would be kept with the dial.
      if (target.host->size() > PeerText::maxStoredBytes) continue;
      planned.push_back(target);
    }
  }
  for (const auto& link : removed) discard(link);
  for (const auto& target : planned) {
    connectDownstream(*target.host, *target.port, target.peerID, target.peerName,
                      StreamTier::primary);
  }
  if (!removed.empty()) notifyTopologyChanged();
}

void RelayEngine::removeDownstream(const std::string& givenID) {
  const std::string id = PeerText::cut(givenID);  // as the entries keep it
  std::vector<std::shared_ptr<PeerLink>> removed;
  {
    std::lock_guard guard(stateLock_);
    std::erase_if(downstreamPeers_, [&](auto& item) {
      if (item.second.id != id) return false;
      removed.push_back(std::move(item.second.peer));
      return true;
    });
    std::erase_if(pendingPeers_, [&](auto& item) {
      if (item.second.expectedID != id) return false;
      removed.push_back(std::move(item.second.peer));
      return true;
    });
  }
  for (const auto& link : removed) discard(link);
  if (!removed.empty()) notifyTopologyChanged();
}

}  // namespace orvessa

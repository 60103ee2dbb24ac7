// RelayEngine: what flows once the links are set up. Video, audio and commands from the teacher
// fanned out to the students, selected replies passed up, the keyframe cache, congestion, tier
// switching and telemetry.

#include <algorithm>

#include "control/DiagLog.h"
#include "control/PeerText.h"
#include "net/PeerConnection.h"
#include "packets/PacketMagic.h"
#include "packets/RelayFramePacket.h"
#include "relay/RelayDegradePayload.h"
#include "relay/RelayEngine.h"
#include "relay/RelayMessages.h"

namespace orvessa {

namespace {

bool beginsWith(ByteView data, std::string_view magic, std::size_t offset = 0) {
  return data.size() >= offset + magic.size() &&
         std::equal(magic.begin(), magic.end(), data.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// A tiered packet must carry at least the inner frame's magic and key byte after its header.
constexpr std::size_t minTieredPacketSize = RelayFramePacket::headerSize + 5;
constexpr std::size_t minSoundCastSize = 16;

// The teacher's commands for the relay itself; every other command may be handed on.
bool isForTheRelayAlone(CommandType type) {
  return type == CommandType::relayAssign || type == CommandType::relayDegrade;
}

}  // namespace

// MARK: commands

void RelayEngine::upstreamCommandLocked(const CommandMessage& message, std::size_t size,
                                        std::uint64_t generation, Actions& after) {
  // Refused as a whole, for this computer too: a command no teacher sends is no command.
  if (!isForTheRelayAlone(message.type()) && !admitsRelayedSizeLocked(message, size, after)) {
    return;
  }
  switch (message.type()) {
    case CommandType::streamStart:
      isUpstreamStreaming_ = true;
      upstreamStreamMode_ = message.payload().value_or("unicast");
      break;
    case CommandType::streamStop:
      isUpstreamStreaming_ = false;
      clearStreamStateLocked();
      break;
    case CommandType::lock:
    case CommandType::unlock:
    case CommandType::shutdown:
    case CommandType::restart:
    case CommandType::launchApp:
    case CommandType::deleteAllFiles:
    case CommandType::setAdminPassword:
    case CommandType::setBrightness:
    case CommandType::switchDisplay:
    case CommandType::multicastProbeStart:
    case CommandType::multicastProbeStop:
      break;
    case CommandType::relayAssign:
      after.push_back([this, message, generation] { handleAssignCommand(message, generation); });
      return;
    case CommandType::relayDegrade:
      after.push_back([this, message, generation] { handleDegradeCommand(message, generation); });
      return;
    case CommandType::ping:
      if (downstreamPeers_.empty()) {
        after.push_back([this, upstream = upstreamPeer_, payload = message.payload()] {
          upstream->send(CommandMessage(CommandType::pong, nodeID_, nodeName_, payload));
        });
      } else {
        passDownLocked(message, size, after);
      }
      return;
    default:
      return;
  }
  passDownLocked(message, size, after);
  after.push_back([hooks = callbacks_, message] {
    if (hooks->onUpstreamCommand) hooks->onUpstreamCommand(message);
  });
}

void RelayEngine::passDownLocked(const CommandMessage& message, std::size_t size,
                                 Actions& after) {
  std::vector<std::shared_ptr<PeerLink>> targets;
  targets.reserve(downstreamPeers_.size());
  for (const auto& [key, entry] : downstreamPeers_) {
    if (hasRoomForCommandLocked(*entry.peer, entry.name, size, after)) {
      targets.push_back(entry.peer);
    }
  }
  statistics_.controlMessagesForwarded += targets.size();
  after.push_back([targets = std::move(targets), message] {
    for (const auto& target : targets) target->send(message);
  });
}

bool RelayEngine::admitsRelayedSizeLocked(const CommandMessage& message, std::size_t size,
                                          Actions& after) {
  if (size <= maxRelayedCommandBytes) return true;
  ++statistics_.commandsTooLarge;
  const std::string kind(rawValue(message.type()));
  after.push_back([this, kind, size] {
    logLimited("too-large-" + kind, "RelayEngine 指令過大未轉發（" + kind + "，" +
                                        std::to_string(size) + " 位元組，上限 " +
                                        std::to_string(maxRelayedCommandBytes) + "）");
  });
  return false;
}

bool RelayEngine::hasRoomForCommandLocked(const PeerLink& link, const std::string& who,
                                          std::size_t size, Actions& after) {
  // An atomic read of the link's own count: no lock of the link's is taken.
  const std::size_t queued = link.queuedCommandBytes();
  if (queued + size <= maxQueuedRelayedCommandBytes) return true;
  ++statistics_.commandCopiesSkipped;
  after.push_back([this, name = PeerText::forLog(who), queued] {
    logLimited("unread-" + name, "RelayEngine 對方未讀取，略過轉發指令（peer=" + name +
                                     "，待送 " + std::to_string(queued) + " 位元組）");
  });
  return false;
}

void RelayEngine::downstreamCommandLocked(RelayDownstreamPeer& downstream,
                                          const CommandMessage& message, std::size_t size,
                                          Actions& after) {
  switch (message.type()) {
    case CommandType::wipeResult:
    case CommandType::multicastProbeReport:
    case CommandType::pong:
      if (!upstreamPeer_) return;
      if (!admitsRelayedSizeLocked(message, size, after)) return;
      if (!hasRoomForCommandLocked(*upstreamPeer_, upstreamName_.value_or("教師端"), size, after)) {
        return;
      }
      ++statistics_.controlMessagesForwarded;
      after.push_back([upstream = upstreamPeer_, message] { upstream->send(message); });
      return;
    case CommandType::requestKeyframe:
      keyframeRequestLocked(downstream, after);
      return;
    default:
      return;
  }
}

// A cached keyframe helps only while it is current; after inter frames have gone out, the
// student needs the teacher's next keyframe and gets nothing of its tier until then, rather
// than inter frames whose references it lost. Without a teacher link to ask, the cached one is
// the best there is.
void RelayEngine::keyframeRequestLocked(RelayDownstreamPeer& downstream, Actions& after) {
  const auto time = now();
  const auto* candidate = upstreamPeer_ ? keyframes_.currentFor(downstream.tier)
                                        : keyframes_.candidateFor(downstream.tier);
  if (candidate) {
    if (downstream.lastCachedIDRServedAt &&
        time - *downstream.lastCachedIDRServedAt < cachedIDRReserveInterval) {
      return;
    }
    downstream.lastCachedIDRServedAt = time;
    downstream.needsIDR = false;
    ++statistics_.cachedIDRsServed;
    after.push_back([peer = downstream.peer, frame = candidate->wireData] {
      peer->sendPrepackedFrame(frame, true, true);
    });
    return;
  }
  if (!upstreamPeer_) return;
  downstream.needsIDR = true;
  upstreamKeyframeRequestLocked(after);
}

void RelayEngine::upstreamKeyframeRequestLocked(Actions& after) {
  const auto time = now();
  if (!upstreamPeer_) return;
  if (lastUpstreamKeyframeRequestAt_ &&
      time - *lastUpstreamKeyframeRequestAt_ < upstreamKeyframeRequestInterval) {
    // The keyframe asked for may already have gone out before this student lost its pictures:
    // dropping the request would leave it waiting for the teacher's next keyframe on schedule,
    // a second or more away. Put off, it costs the student the rest of the interval at most.
    if (upstreamKeyframeRequestDeferred_) return;
    upstreamKeyframeRequestDeferred_ = true;
    const auto delay = *lastUpstreamKeyframeRequestAt_ + upstreamKeyframeRequestInterval - time;
    after.push_back([this, weakSelf = weak_from_this(), generation = generation_, delay] {
      controlQueue_->postAfter(delay, [weakSelf, generation] {
        if (auto self = weakSelf.lock()) self->deferredUpstreamKeyframeRequest(generation);
      });
    });
    return;
  }
  lastUpstreamKeyframeRequestAt_ = time;
  ++statistics_.upstreamKeyframeRequests;
  after.push_back([this, upstream = upstreamPeer_, hooks = callbacks_] {
    upstream->send(CommandMessage(CommandType::requestKeyframe, nodeID_, nodeName_));
    if (hooks->onUpstreamKeyframeRequest) hooks->onUpstreamKeyframeRequest();
  });
}

void RelayEngine::deferredUpstreamKeyframeRequest(std::uint64_t generation) {
  Actions after;
  {
    std::lock_guard guard(stateLock_);
    if (!isCurrentLocked(generation)) return;
    upstreamKeyframeRequestDeferred_ = false;
    // A keyframe that came meanwhile served everyone who asked.
    const bool anyoneWaiting = std::any_of(downstreamPeers_.begin(), downstreamPeers_.end(),
                                           [](const auto& entry) { return entry.second.needsIDR; });
    if (anyoneWaiting) upstreamKeyframeRequestLocked(after);
  }
  run(after);
}

// MARK: video and audio

bool RelayEngine::acceptsUpstreamMediaLocked(const std::optional<LinkEvent>& source,
                                             bool orAudioLink) {
  if (!isRunning_) return false;
  if (!source) return true;
  if (source->generation != generation_ || !source->link) return false;
  if (source->link == upstreamPeer_.get()) {
    upstreamHeardAt_ = now();  // a teacher that streams is alive
    return true;
  }
  if (orAudioLink && source->link == upstreamAudioPeer_.get()) {
    upstreamAudioHeardAt_ = now();
    return true;
  }
  return false;
}

std::vector<std::shared_ptr<PeerLink>> RelayEngine::videoTargetsLocked(
    std::optional<StreamTier> tier, bool isKeyframe, bool isRepeat) {
  std::vector<std::shared_ptr<PeerLink>> targets;
  targets.reserve(downstreamPeers_.size());
  for (auto& [key, entry] : downstreamPeers_) {
    if (tier && entry.tier != *tier) continue;
    if (isRepeat) {
      // A keyframe sent again (a teacher streaming a file answers a request so) restarts the
      // decoder of whoever gets it: only students without a picture to lose get it, and they
      // still wait for the next new keyframe, as the inter frames that follow do not fit it.
      if (entry.needsIDR) targets.push_back(entry.peer);
      continue;
    }
    if (isKeyframe) {
      entry.needsIDR = false;
    } else if (entry.needsIDR) {
      ++entry.framesWithheld;
      ++statistics_.videoFramesWithheld;
      continue;
    }
    targets.push_back(entry.peer);
  }
  statistics_.videoFrameSends += targets.size();
  return targets;
}

void RelayEngine::ingestUpstreamVideo(Bytes data) { handleVideoFrame(std::move(data), {}); }

void RelayEngine::ingestUpstreamAudio(Bytes data) { handleSoundCast(std::move(data), {}); }

void RelayEngine::handleVideoFrame(Bytes data, std::optional<LinkEvent> source) {
  if (data.empty()) return;
  auto metadata = RelayFramePacket::parseFZHVMetadata(data);
  const bool isH264Keyframe = metadata.isH264 && metadata.isKeyframe;
  {
    std::lock_guard guard(stateLock_);
    if (!acceptsUpstreamMediaLocked(source, false)) return;
    if (isH264Keyframe) {
      keyframes_.fillMissing(StreamTier::primary, metadata.sps, metadata.pps);
      keyframes_.remember(StreamTier::primary, metadata.sps, metadata.pps);
    }
  }
  if (isH264Keyframe && metadata.needsParamInjection && metadata.sps && metadata.pps &&
      metadata.avccPayload) {
    data = RelayFramePacket::buildFZHVFrame(true, *metadata.sps, *metadata.pps,
                                            *metadata.avccPayload);
  }
  auto wire = PeerConnection::packWireFrame(data);
  const auto shared = makeSharedBytes(std::move(wire.wireData));
  std::vector<std::shared_ptr<PeerLink>> targets;
  std::shared_ptr<const Callbacks> hooks;
  bool isRepeat = false;
  {
    std::lock_guard guard(stateLock_);
    if (!acceptsUpstreamMediaLocked(source, false)) return;
    isRepeat = isH264Keyframe && keyframes_.isRepeat(StreamTier::primary, *shared);
    if (isH264Keyframe && !isRepeat) {
      keyframes_.store(StreamTier::primary, {shared, metadata.sps, metadata.pps});
    } else if (!wire.isKeyframe) {
      keyframes_.interFrameForwarded(StreamTier::primary);
    }
    targets = videoTargetsLocked(std::nullopt, isH264Keyframe, isRepeat);
    ++statistics_.videoFramesForwarded;
    hooks = callbacks_;
  }
  for (const auto& target : targets) target->sendPrepackedFrame(shared, wire.isKeyframe, wire.isH264);
  // This computer's own picture is never cut off from its references either.
  if (!isRepeat && hooks->onLocalFrame) hooks->onLocalFrame(std::move(data));
}

void RelayEngine::handleTieredPacket(Bytes data, std::optional<LinkEvent> source) {
  if (data.size() <= minTieredPacketSize || !beginsWith(data, PacketMagic::tieredFrame)) return;
  const auto tier = streamTierFromRawValue(data[4]);
  if (!tier) return;
  const std::size_t header = RelayFramePacket::headerSize;
  const bool isFZHV = beginsWith(data, PacketMagic::h264Frame, header);
  const bool isKeyframe = !isFZHV || data[header + 4] == 1;
  const bool isH264Keyframe = isFZHV && isKeyframe;
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
  if (isH264Keyframe) {
    auto metadata = RelayFramePacket::parseFZHVMetadata(ByteView(data).subspan(header));
    sps = std::move(metadata.sps);
    pps = std::move(metadata.pps);
    if (metadata.needsParamInjection && metadata.avccPayload) {
      {
        std::lock_guard guard(stateLock_);
        keyframes_.fillMissing(*tier, sps, pps);
      }
      if (sps && pps) {
        auto inner = RelayFramePacket::buildFZHVFrame(true, *sps, *pps, *metadata.avccPayload);
        data.resize(header);
        data.insert(data.end(), inner.begin(), inner.end());
      }
    }
  }
  const auto shared = makeSharedBytes(std::move(data));
  bool isNewTier;
  bool isRepeat = false;
  std::vector<std::shared_ptr<PeerLink>> targets;
  std::shared_ptr<const Callbacks> hooks;
  {
    std::lock_guard guard(stateLock_);
    if (!acceptsUpstreamMediaLocked(source, false)) return;
    isNewTier = loggedFZT2Tiers_.insert(*tier).second;
    isRepeat = isH264Keyframe && keyframes_.isRepeat(*tier, *shared);
    if (isH264Keyframe && !isRepeat) {
      keyframes_.remember(*tier, sps, pps);
      keyframes_.store(*tier, {shared, sps, pps});
    } else if (!isKeyframe) {
      keyframes_.interFrameForwarded(*tier);
    }
    targets = videoTargetsLocked(*tier, isKeyframe, isRepeat);
    ++statistics_.videoFramesForwarded;
    hooks = callbacks_;
  }
  if (isNewTier) log("RelayEngine 接收 FZT2 分層串流（StreamTier=" + std::string(label(*tier)) + "）");
  for (const auto& target : targets) target->sendPrepackedFrame(shared, isKeyframe, isFZHV);
  if (*tier == StreamTier::primary && !isRepeat && hooks->onLocalFrame) {
    hooks->onLocalFrame(Bytes(shared->begin() + static_cast<std::ptrdiff_t>(header), shared->end()));
  }
}

void RelayEngine::handleSoundCast(Bytes data, std::optional<LinkEvent> source) {
  if (data.size() < minSoundCastSize || !beginsWith(data, PacketMagic::soundCast)) return;
  const auto shared = makeSharedBytes(std::move(data));
  std::vector<std::shared_ptr<PeerLink>> targets;
  std::shared_ptr<const Callbacks> hooks;
  {
    std::lock_guard guard(stateLock_);
    if (!acceptsUpstreamMediaLocked(source, true)) return;
    targets.reserve(downstreamPeers_.size());
    for (const auto& [key, entry] : downstreamPeers_) targets.push_back(entry.peer);
    ++statistics_.audioPacketsForwarded;
    hooks = callbacks_;
  }
  for (const auto& target : targets) target->sendSoundCast(shared);
  if (hooks->onLocalSoundCast) hooks->onLocalSoundCast(*shared);
}

// MARK: congestion and tiers

void RelayEngine::congestionReported(const PeerLink* link, std::uint64_t generation) {
  std::optional<std::string> switchedName;
  {
    std::lock_guard guard(stateLock_);
    if (!isCurrentLocked(generation)) return;
    auto* downstream = downstreamForLocked(link);
    if (!downstream) return;
    ++downstream->congestionCount;
    ++statistics_.congestedEvents;
    // The link itself withholds inter frames from the frame it dropped until the next keyframe.
    // Its report comes later, on another queue, possibly after that keyframe went out: holding
    // the student back here as well would cost it a whole keyframe interval for nothing.
    // Only with a lower-tier keyframe at hand: otherwise the student would wait on a tier that
    // may not even be sent.
    if (downstream->tier == StreamTier::primary &&
        downstream->congestionCount >= congestionReportsBeforeSecondary &&
        keyframes_.cached(StreamTier::secondary)) {
      downstream->tier = StreamTier::secondary;
      downstream->needsIDR = true;  // its first frame of the new tier must be a keyframe
      switchedName = downstream->name;
    }
  }
  if (switchedName) {
    log("RelayEngine 下游擁塞自動切換 StreamTier=secondary（peer=" +
        PeerText::forLog(*switchedName) + "）");
  }
}

void RelayEngine::handleDegradeCommand(const CommandMessage& message,
                                       std::optional<std::uint64_t> expectedGeneration) {
  const auto payload = RelayDegradePayload::decode(message.payload());
  if (!payload) return;
  if (expectedGeneration && *expectedGeneration != currentGeneration()) return;
  setDownstreamTier(payload->targetTier, payload->targetPeerID);
}

void RelayEngine::setDownstreamTier(StreamTier tier, const std::optional<std::string>& peerID) {
  std::vector<std::pair<std::shared_ptr<PeerLink>, SharedBytes>> planned;
  {
    std::lock_guard guard(stateLock_);
    if (!isRunning_) return;
    if (!peerID) defaultDownstreamTier_ = tier;
    const auto* candidate = keyframes_.cached(tier);
    for (auto& [key, entry] : downstreamPeers_) {
      if ((peerID && entry.id != *peerID) || entry.tier == tier) continue;
      entry.tier = tier;
      entry.needsIDR = candidate == nullptr;
      if (candidate) {
        ++statistics_.cachedIDRsServed;
        planned.emplace_back(entry.peer, candidate->wireData);
      }
    }
  }
  for (const auto& [peer, frame] : planned) peer->sendPrepackedFrame(frame, true, true);
  log("RelayEngine 套用 relayDegrade 切換 StreamTier=" + std::string(label(tier)) + "（target=" +
      (peerID ? PeerText::forLog(*peerID) : std::string("all")) + "）");
}

// MARK: telemetry

void RelayEngine::emitTelemetryIfRunning(std::uint64_t expectedGeneration) {
  TelemetrySnapshot snapshot;
  std::optional<RelayTelemetryPayload> payload;
  std::shared_ptr<PeerLink> upstream;
  bool pingsUpstream = false;
  std::shared_ptr<const Callbacks> hooks;
  {
    std::lock_guard guard(stateLock_);
    if (!isCurrentLocked(expectedGeneration)) return;
    snapshot = snapshotLocked();
    if (snapshot.upstreamConnected) {
      payload = payloadLocked(true, snapshot.downstreamCount);
      upstream = upstreamPeer_;
      // A teacher that has said nothing for a tick is asked, so that its answer keeps the
      // relay against another claim (see upstreamLivenessWindow).
      pingsUpstream = !upstreamHeardAt_ || now() - *upstreamHeardAt_ >= telemetryInterval_;
    }
    hooks = callbacks_;
  }
  if (hooks->onTelemetry) hooks->onTelemetry(snapshot);
  if (payload) upstream->send(RelayMessages::relayTelemetry(*payload, nodeID_, nodeName_));
  if (pingsUpstream) upstream->send(CommandMessage(CommandType::ping, nodeID_, nodeName_));
  logStatisticsIfDue();
}

void RelayEngine::logStatisticsIfDue() {
  const auto current = statistics();
  {
    std::lock_guard guard(stateLock_);
    const auto time = now();
    if (lastStatisticsLogAt_ && time - *lastStatisticsLogAt_ < statisticsLogInterval) return;
    // Nothing moved since the last line: an idle relay writes nothing.
    if (current == lastLoggedStatistics_) return;
    lastStatisticsLogAt_ = time;
    lastLoggedStatistics_ = current;
  }
  DiagLog::log(current.logLine());
}

}  // namespace orvessa

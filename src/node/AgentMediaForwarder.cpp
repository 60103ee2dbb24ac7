#include "node/AgentMediaForwarder.h"

#include <utility>

#include "net/PeerConnection.h"
#include "net/PeerLink.h"
#include "packets/RawAudioPacket.h"
#include "packets/RelayFramePacket.h"
#include "runtime/Clock.h"

namespace orvessa {

AgentMediaForwarder::AgentMediaForwarder(const Clock& clock) : clock_(clock) {}

AgentMediaForwarder::~AgentMediaForwarder() = default;

void AgentMediaForwarder::serve(std::shared_ptr<PeerLink> agent) {
  bool joinsRunningStream = false;
  {
    std::lock_guard guard(lock_);
    if (agent == agent_) return;
    agent_ = std::move(agent);
    joinsRunningStream = agent_ && streamHasFrames_;
  }
  if (joinsRunningStream) requestKeyframe();
}

void AgentMediaForwarder::agentLost(const std::shared_ptr<PeerLink>& agent) {
  std::lock_guard guard(lock_);
  if (agent && agent == agent_) agent_.reset();
}

bool AgentMediaForwarder::handleAgentMessage(const std::shared_ptr<PeerLink>& agent,
                                             const AgentControlMessage& message) {
  if (message.kind != AgentControlMessage::Kind::keyframeNeeded) return false;
  if (agent && agent == servedAgent()) requestKeyframe();
  return true;
}

void AgentMediaForwarder::setEvents(Events events) { events_ = std::move(events); }

// The link's framing carries a frame's timestamp only in a tiered frame, so a stamped frame
// travels as one (tier 0) and the agent's link hands it on with its timestamp.
void AgentMediaForwarder::ingestFrame(Bytes record, std::uint64_t timestampUs) {
  std::shared_ptr<PeerLink> agent;
  bool first = false;
  std::uint32_t sequence = 0;
  {
    std::lock_guard guard(lock_);
    agent = agent_;
    first = !streamHasFrames_;
    streamHasFrames_ = true;
    if (timestampUs != 0) sequence = nextTieredSequence_++;
  }
  if (first && events_.firstFrameArrived) events_.firstFrameArrived();
  if (!agent) {
    droppedWithoutAgent_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  framesForwarded_.fetch_add(1, std::memory_order_relaxed);
  if (timestampUs == 0) {
    auto frame = PeerConnection::packWireFrame(record);
    agent->sendPrepackedFrame(makeSharedBytes(std::move(frame.wireData)), frame.isKeyframe,
                              frame.isH264);
    return;
  }
  RelayFramePacket packet;
  packet.seq = sequence;
  packet.timestampUs = timestampUs;
  packet.innerFZHV = std::move(record);
  auto data = packet.pack();
  const auto kind = PeerConnection::inspectWireFrame(data);
  agent->sendPrepackedFrame(makeSharedBytes(std::move(data)), kind.isKeyframe, kind.isH264);
}

void AgentMediaForwarder::playAudio(ByteView pcm, const AudioFormatInfo& format) {
  auto agent = servedAgent();
  if (!agent) {
    droppedWithoutAgent_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  audioForwarded_.fetch_add(1, std::memory_order_relaxed);
  agent->sendPrepackedAudio(makeSharedBytes(RawAudioPacket::pack(pcm, format)));
}

void AgentMediaForwarder::playAirPlayAudio(const AirPlayAudioPacket& packet) {
  auto agent = servedAgent();
  if (!agent) {
    droppedWithoutAgent_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  audioForwarded_.fetch_add(1, std::memory_order_relaxed);
  agent->sendPrepackedAudio(makeSharedBytes(packet.pack()));
}

void AgentMediaForwarder::startUnicastVideo() {
  std::lock_guard guard(lock_);
  streamHasFrames_ = false;
}

void AgentMediaForwarder::stopVideo() {
  std::lock_guard guard(lock_);
  streamHasFrames_ = false;
}

AgentMediaForwarder::Statistics AgentMediaForwarder::statistics() const {
  return Statistics{
      .framesForwarded = framesForwarded_.load(std::memory_order_relaxed),
      .audioForwarded = audioForwarded_.load(std::memory_order_relaxed),
      .droppedWithoutAgent = droppedWithoutAgent_.load(std::memory_order_relaxed),
      .keyframeRequestsSpaced = keyframeRequestsSpaced_.load(std::memory_order_relaxed),
  };
}

std::shared_ptr<PeerLink> AgentMediaForwarder::servedAgent() const {
  std::lock_guard guard(lock_);
  return agent_;
}

void AgentMediaForwarder::requestKeyframe() {
  const auto now = clock_.monotonicNow();
  {
    std::lock_guard guard(lock_);
    if (lastKeyframeRequest_ && now - *lastKeyframeRequest_ < keyframeRequestSpacing) {
      keyframeRequestsSpaced_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    lastKeyframeRequest_ = now;
  }
  if (events_.keyframeNeeded) events_.keyframeNeeded();
}

}  // namespace orvessa

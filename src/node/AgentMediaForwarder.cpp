/*
 * Passes broadcast frames and sound unchanged to the agent link being served, under one mutex that
 * guards that link, the stream state and keyframe spacing; sends and events happen after it is
 * released. Timestamped frames are wrapped in a relay frame packet with a running sequence, and
 * untimestamped ones are packed as wire frames. Multicast starts are numbered so forward drops
 * messages from an ended or earlier receiver start. Keyframe requests, whether from a newly served
 * agent or from an agent's message, all pass through requestKeyframe, which spaces them by the
 * clock.
 */
#include "node/AgentMediaForwarder.h"

#include <utility>

#include "multicast/MulticastReceiver.h"
#include "multicast/MulticastTransport.h"
#include "net/PeerConnection.h"
#include "net/PeerLink.h"
#include "packets/RawAudioPacket.h"
#include "packets/RelayFramePacket.h"
#include "runtime/Clock.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

AgentMediaForwarder::AgentMediaForwarder(const Clock& clock,
                                         std::shared_ptr<MulticastReceiver> multicastVideo,
                                         std::shared_ptr<SerialQueue> receiverQueue)
    : clock_(clock),
      multicastVideo_(std::move(multicastVideo)),
      receiverQueue_(std::move(receiverQueue)) {}

// The receive thread holds the forwarder weakly: leaving the group here ends its deliveries.
AgentMediaForwarder::~AgentMediaForwarder() {
  if (multicastVideo_) multicastVideo_->stop();
}

void AgentMediaForwarder::serve(std::shared_ptr<PeerLink> agent) {
  bool joinsRunningStream = false;
  {
    std::lock_guard guard(lock_);
    // Serving the same link again changes nothing and asks for no keyframe.
    if (agent == agent_) return;
    agent_ = std::move(agent);
    // Decided under the lock but acted on after it, because requestKeyframe takes the same
    // non-recursive mutex.
    joinsRunningStream = agent_ && streamHasFrames_;
  }
  if (joinsRunningStream) requestKeyframe();
}

void AgentMediaForwarder::agentLost(const std::shared_ptr<PeerLink>& agent) {
  std::lock_guard guard(lock_);
  // Losing an older link after a newer one is served leaves the newer one in place; a null link
  // never clears anything.
  if (agent && agent == agent_) agent_.reset();
}

bool AgentMediaForwarder::handleAgentMessage(const std::shared_ptr<PeerLink>& agent,
                                             const AgentControlMessage& message) {
  // Other kinds return false so the caller can handle them; a keyframe request from an agent that
  // is not served is consumed but does nothing.
  if (message.kind != AgentControlMessage::Kind::keyframeNeeded) return false;
  if (agent && agent == servedAgent()) requestKeyframe();
  return true;
}

void AgentMediaForwarder::setEvents(Events events) { events_ = std::move(events); }

// The link's framing carries a frame's timestamp only in a tiered frame, so a stamped frame
// travels as one (tier 0) and the agent's link hands it on with its timestamp.
void AgentMediaForwarder::ingestFrame(Bytes record, std::uint64_t timestampUs) {
  // No multicast stream number, so a unicast frame is never filtered by stream.
  forward(std::move(record), timestampUs, std::nullopt);
}

void AgentMediaForwarder::forward(Bytes record, std::uint64_t timestampUs,
                                  std::optional<std::uint64_t> multicastStream) {
  std::shared_ptr<PeerLink> agent;
  bool first = false;
  std::uint32_t sequence = 0;
  {
    std::lock_guard guard(lock_);
    // For example, after two multicast starts multicastStarts_ is 2; a message still tagged 1, or
    // any tagged message after a stop, is dropped here.
    if (multicastStream && (!multicastRunning_ || *multicastStream != multicastStarts_)) return;
    agent = agent_;
    // The first frame after a start or stop fires firstFrameArrived once, even when no agent is
    // served.
    first = !streamHasFrames_;
    streamHasFrames_ = true;
    // A sequence number is used only for timestamped frames; it is an unsigned 32-bit counter that
    // wraps.
    if (timestampUs != 0) sequence = nextTieredSequence_++;
  }
  if (first && events_.firstFrameArrived) events_.firstFrameArrived();
  if (!agent) {
    droppedWithoutAgent_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  framesForwarded_.fetch_add(1, std::memory_order_relaxed);
  if (multicastStream) multicastFramesForwarded_.fetch_add(1, std::memory_order_relaxed);
  // A timestamp of 0 means no timestamp, so the record goes as a plain wire frame.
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
  // The keyframe and H.264 flags are read back from the packed relay packet, as the link needs
  // them for its queueing rules.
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
  bool leaveGroup = false;
  {
    std::lock_guard guard(lock_);
    // Clearing the flag lets the next frame fire firstFrameArrived again, and lets a newly served
    // agent skip the immediate keyframe request until frames flow.
    streamHasFrames_ = false;
    leaveGroup = endMulticastLocked();
  }
  // The stop goes to the receiver queue so it stays in order after any join posted there.
  if (leaveGroup) onReceiverQueue([receiver = multicastVideo_] { receiver->stop(); });
}

void AgentMediaForwarder::startMulticastVideo() {
  std::uint64_t stream = 0;
  {
    std::lock_guard guard(lock_);
    // A repeated start keeps the receiver, and with it a signed stream's replay window.
    if (multicastRunning_) return;
    streamHasFrames_ = false;
    multicastRunning_ = true;
    // Only messages tagged with this number pass the check in forward.
    stream = ++multicastStarts_;
  }
  // With no receiver the stream still counts as running; nothing arrives for it.
  if (!multicastVideo_) return;
  std::weak_ptr<AgentMediaForwarder> weak = weak_from_this();
  // The receive callback holds the forwarder weakly, so the receiver never keeps it alive.
  onReceiverQueue([receiver = multicastVideo_, weak, stream] {
    receiver->startReceiver(MulticastTransport::videoPort, [weak, stream](Bytes message) {
      if (auto self = weak.lock()) self->forward(std::move(message), 0, stream);
    });
  });
}

void AgentMediaForwarder::acceptMulticastVideoFrom(MulticastAdmission admission) {
  if (multicastVideo_) multicastVideo_->acceptSources(std::move(admission));
}

MulticastSenderCensus AgentMediaForwarder::takeMulticastVideoSenderCensus() {
  // With no receiver the census is empty.
  return multicastVideo_ ? multicastVideo_->takeSenderCensus() : MulticastSenderCensus{};
}

void AgentMediaForwarder::stopVideo() {
  bool leaveGroup = false;
  {
    std::lock_guard guard(lock_);
    streamHasFrames_ = false;
    // Stopping video has the same effect as switching to unicast: the flag is cleared and any
    // multicast stream ends.
    leaveGroup = endMulticastLocked();
  }
  if (leaveGroup) onReceiverQueue([receiver = multicastVideo_] { receiver->stop(); });
}

bool AgentMediaForwarder::endMulticastLocked() {
  const bool wasRunning = multicastRunning_;
  multicastRunning_ = false;
  // True only when a stream was running and a receiver exists, so callers post a stop only when
  // there is something to leave.
  return wasRunning && multicastVideo_;
}

void AgentMediaForwarder::onReceiverQueue(std::function<void()> work) {
  if (receiverQueue_) {
    receiverQueue_->post(std::move(work));
  } else {
    // With no receiver queue the work runs inline on the caller's thread.
    work();
  }
}

AgentMediaForwarder::Statistics AgentMediaForwarder::statistics() const {
  // Each counter is loaded separately, so the fields are not one consistent snapshot.
  return Statistics{
      .framesForwarded = framesForwarded_.load(std::memory_order_relaxed),
      .multicastFramesForwarded = multicastFramesForwarded_.load(std::memory_order_relaxed),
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
  // The clock is read before taking the lock, to keep the locked section short.
  const auto now = clock_.monotonicNow();
  {
    std::lock_guard guard(lock_);
    // With 1500 ms spacing, requests at 0 ms, 1000 ms and 1600 ms give: passed, counted and
    // dropped, passed. The gap is measured from the last request that passed, not from the last
    // one asked.
    if (lastKeyframeRequest_ && now - *lastKeyframeRequest_ < keyframeRequestSpacing) {
      keyframeRequestsSpaced_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    lastKeyframeRequest_ = now;
  }
  // The event is called outside the lock, as the class rule requires.
  if (events_.keyframeNeeded) events_.keyframeNeeded();
}

}  // namespace orvessa

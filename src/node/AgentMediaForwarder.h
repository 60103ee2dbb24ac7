#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "node/BroadcastMedia.h"
#include "packets/AgentControlMessage.h"

namespace orvessa {

class Clock;
class MulticastReceiver;
class PeerLink;
class SerialQueue;

// The service's broadcast: nothing is decoded here. Every frame record and sound packet the node
// receives for display goes as it came to the agent the service serves now, on that agent's link,
// so the link's rules decide what a slow agent misses (newest video refused while it is behind,
// a keyframe replacing the inter frames queued before it, the oldest sound dropped). With no
// agent, the broadcast is dropped and counted.
//
// The agent's decoder asks for keyframes with a "keyframeNeeded" message; each goes to the node
// as the one-process pipeline's own request does, at most one per `keyframeRequestSpacing`
// however often an agent asks. A newly served agent gets a keyframe asked for at once while a
// stream runs, since it cannot decode the inter frames it joins on.
//
// The multicast video port is received here, with the same admission of senders and check of
// signed datagrams as the one-process pipeline, and every whole message taken goes to the agent
// as a frame record, as a unicast frame does. What reaches the agent is the message alone: that
// the receiver lost a whole message just before it is not told; the agent's pipeline still sees
// a lost reference in the frame numbers. A stopped or superseded stream's messages still on
// their way are dropped. Joining and leaving run on the receiver queue, in order, as the
// multicast sound's do.
//
// Threads: frames and sound on any thread; `serve`, `agentLost`, `handleAgentMessage`, starting
// and stopping on the main queue. `lock_` guards the agent, the stream's first-frame flag and
// the request spacing; it is never held while sending or calling an event.
class AgentMediaForwarder : public BroadcastMedia,
                            public std::enable_shared_from_this<AgentMediaForwarder> {
 public:
  static constexpr std::chrono::milliseconds keyframeRequestSpacing{1500};

  struct Statistics {
    std::uint64_t framesForwarded = 0;
    // Multicast messages among them.
    std::uint64_t multicastFramesForwarded = 0;
    std::uint64_t audioForwarded = 0;
    // Frames and sound packets that came while no agent was served.
    std::uint64_t droppedWithoutAgent = 0;
    // Agents' keyframe requests within the spacing of the last one.
    std::uint64_t keyframeRequestsSpaced = 0;
  };

  // `clock` spaces the keyframe requests; it must outlive the forwarder. `multicastVideo` receives
  // the multicast video port (none: a multicast stream shows nothing), joined and left on
  // `receiverQueue` (none: on the calling thread). Always held by a shared_ptr.
  explicit AgentMediaForwarder(const Clock& clock,
                               std::shared_ptr<MulticastReceiver> multicastVideo = {},
                               std::shared_ptr<SerialQueue> receiverQueue = {});
  ~AgentMediaForwarder() override;

  // The agent the broadcast goes to from now on, in place of any other.
  void serve(std::shared_ptr<PeerLink> agent);
  // `agent`'s link is lost; nothing when it was not the one served.
  void agentLost(const std::shared_ptr<PeerLink>& agent);
  // A message that came from `agent`; true when it was this object's (a keyframe request).
  bool handleAgentMessage(const std::shared_ptr<PeerLink>& agent,
                          const AgentControlMessage& message);

  void setEvents(Events events) override;
  void ingestFrame(Bytes record, std::uint64_t timestampUs) override;
  void playAudio(ByteView pcm, const AudioFormatInfo& format) override;
  void playAirPlayAudio(const AirPlayAudioPacket& packet) override;
  void startUnicastVideo() override;
  void startMulticastVideo() override;
  void acceptMulticastVideoFrom(MulticastAdmission admission) override;
  MulticastSenderCensus takeMulticastVideoSenderCensus() override;
  void stopVideo() override;

  Statistics statistics() const;

 private:
  std::shared_ptr<PeerLink> servedAgent() const;
  // `multicastStream`: the record came from the multicast receiver started as that stream, and
  // is dropped unless it still runs.
  void forward(Bytes record, std::uint64_t timestampUs,
               std::optional<std::uint64_t> multicastStream);
  // Ends any multicast stream; lock_ held. True when one was running.
  bool endMulticastLocked();
  void onReceiverQueue(std::function<void()> work);
  // Asks the node for a keyframe unless one was asked for within the spacing.
  void requestKeyframe();

  const Clock& clock_;
  const std::shared_ptr<MulticastReceiver> multicastVideo_;
  const std::shared_ptr<SerialQueue> receiverQueue_;
  Events events_;  // set before the first frame, read-only after

  mutable std::mutex lock_;
  std::shared_ptr<PeerLink> agent_;
  bool streamHasFrames_ = false;
  std::optional<std::chrono::nanoseconds> lastKeyframeRequest_;
  std::uint32_t nextTieredSequence_ = 0;
  // The multicast stream running, by the number of its start.
  std::uint64_t multicastStarts_ = 0;
  bool multicastRunning_ = false;

  std::atomic<std::uint64_t> framesForwarded_{0};
  std::atomic<std::uint64_t> multicastFramesForwarded_{0};
  std::atomic<std::uint64_t> audioForwarded_{0};
  std::atomic<std::uint64_t> droppedWithoutAgent_{0};
  std::atomic<std::uint64_t> keyframeRequestsSpaced_{0};
};

}  // namespace orvessa

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "node/BroadcastMedia.h"
#include "packets/AgentControlMessage.h"

namespace orvessa {

class Clock;
class PeerLink;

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
// Threads: frames and sound on any thread; `serve`, `agentLost`, `handleAgentMessage`, starting
// and stopping on the main queue. `lock_` guards the agent, the stream's first-frame flag and
// the request spacing; it is never held while sending or calling an event.
class AgentMediaForwarder : public BroadcastMedia {
 public:
  static constexpr std::chrono::milliseconds keyframeRequestSpacing{1500};

  struct Statistics {
    std::uint64_t framesForwarded = 0;
    std::uint64_t audioForwarded = 0;
    // Frames and sound packets that came while no agent was served.
    std::uint64_t droppedWithoutAgent = 0;
    // Agents' keyframe requests within the spacing of the last one.
    std::uint64_t keyframeRequestsSpaced = 0;
  };

  // `clock` spaces the keyframe requests; it must outlive the forwarder.
  explicit AgentMediaForwarder(const Clock& clock);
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
  void stopVideo() override;

  Statistics statistics() const;

 private:
  std::shared_ptr<PeerLink> servedAgent() const;
  // Asks the node for a keyframe unless one was asked for within the spacing.
  void requestKeyframe();

  const Clock& clock_;
  Events events_;  // set before the first frame, read-only after

  mutable std::mutex lock_;
  std::shared_ptr<PeerLink> agent_;
  bool streamHasFrames_ = false;
  std::optional<std::chrono::nanoseconds> lastKeyframeRequest_;
  std::uint32_t nextTieredSequence_ = 0;

  std::atomic<std::uint64_t> framesForwarded_{0};
  std::atomic<std::uint64_t> audioForwarded_{0};
  std::atomic<std::uint64_t> droppedWithoutAgent_{0};
  std::atomic<std::uint64_t> keyframeRequestsSpaced_{0};
};

}  // namespace orvessa

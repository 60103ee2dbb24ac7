#pragma once

#include <cstdint>
#include <functional>

#include "multicast/MulticastAdmission.h"
#include "multicast/MulticastSenderCensus.h"
#include "packets/AirPlayAudioPacket.h"
#include "packets/AudioFormatInfo.h"
#include "packets/Bytes.h"

namespace orvessa {

// Where the broadcast the node receives goes: decoded and played in this process
// (LocalBroadcastMedia), or handed as it came to the session's agent, which decodes and plays it
// (AgentMediaForwarder). The composition root chooses; the node sees only this.
//
// The multicast video port is received where the broadcast goes, too: each whole message taken
// from it is a frame record like those of the links.
//
// Frames and sound arrive on the links' callback queues and the multicast receive threads, so
// those operations take any thread and return at once, and so do the admission and the census.
// Starting and stopping run on the main queue. The events may come on any thread; whoever installs them hops where it needs to.
class BroadcastMedia {
 public:
  struct Events {
    // The first frame of a stream got through (shown here, or handed to the agent).
    std::function<void()> firstFrameArrived;
    // The decoder cannot go on without a keyframe from the sender.
    std::function<void()> keyframeNeeded;
  };

  virtual ~BroadcastMedia() = default;

  // Installed once, before the first frame.
  virtual void setEvents(Events events) = 0;

  // One received frame record ("FZHV", a relay frame around one, or a JPEG still);
  // `timestampUs` 0 means none.
  virtual void ingestFrame(Bytes record, std::uint64_t timestampUs) = 0;
  // One chunk of raw PCM ("FZAU").
  virtual void playAudio(ByteView pcm, const AudioFormatInfo& format) = 0;
  // One timestamped audio packet ("APAU").
  virtual void playAirPlayAudio(const AirPlayAudioPacket& packet) = 0;

  // A unicast stream starts; its first frame is announced again. A multicast receiver stops.
  virtual void startUnicastVideo() = 0;
  // A multicast stream starts: the group's video port is received (any interface) and every
  // message taken from it goes where the frames go; its first frame is announced again. Already
  // receiving, nothing changes.
  virtual void startMulticastVideo() = 0;
  // Which multicast video datagrams are taken, from now on and by later starts (every sender
  // until the first call).
  virtual void acceptMulticastVideoFrom(MulticastAdmission admission) = 0;
  // Who sent to the multicast video port since the last call; the counts start again.
  virtual MulticastSenderCensus takeMulticastVideoSenderCensus() = 0;
  // The video stops and the multicast group is left; what is in progress is discarded.
  virtual void stopVideo() = 0;
};

}  // namespace orvessa

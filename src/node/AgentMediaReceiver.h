#pragma once

#include <functional>
#include <memory>

#include "net/PeerLink.h"

namespace orvessa {

class BroadcastMedia;

// The session agent's end of the broadcast: the frames and sound the service forwards on the
// agent's link go to the agent's own pipeline and player (a LocalBroadcastMedia), and a keyframe
// that its decoder needs is asked of the service with a "keyframeNeeded" message, which the
// service passes on to the teacher.
//
// Threads: the media callbacks it fills in run on the link's callback queues; the keyframe request
// is sent from wherever the decoder asks (any thread: a link's sends may be called from any).
class AgentMediaReceiver : public std::enable_shared_from_this<AgentMediaReceiver> {
 public:
  // `media` shows and plays what arrives.
  static std::shared_ptr<AgentMediaReceiver> create(std::shared_ptr<BroadcastMedia> media);

  // Fills the media callbacks of `callbacks` for the agent's link to the service, `link`, which
  // the keyframe requests go to from now on. Call before the link starts.
  void attach(const std::shared_ptr<PeerLink>& link, PeerLink::Callbacks& callbacks);

  // The first picture of a stream is out (the pipeline's decode queue); optional, set before
  // `attach`.
  std::function<void()> onFirstFrameArrived;

  // Public for make_shared; use `create`.
  explicit AgentMediaReceiver(std::shared_ptr<BroadcastMedia> media);

 private:
  void keyframeNeeded();

  std::shared_ptr<BroadcastMedia> media_;
  std::weak_ptr<PeerLink> link_;  // set by `attach` before the link starts
};

}  // namespace orvessa

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/StreamTier.h"
#include "net/PeerLink.h"
#include "packets/Bytes.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

class DisplayKeepAlive;
class MulticastReceiver;

// The teacher's broadcast on a student: starts and stops unicast and multicast reception, the
// multicast sound, holds the displays awake once per stream, asks open teacher links for a
// keyframe when the decoder needs one, and follows the stream tier. Multicast video and sound
// are taken only from the teacher links' addresses, kept current as the links come and go. Owns
// the observable fields `isBroadcasting` and `activeStreamTier`, announced through `changed`.
// Main queue only.
class StreamControl {
 public:
  // What the stream drives; each runs on the main queue.
  struct Services {
    std::function<void()> startUnicastVideo;
    std::function<void()> startMulticastVideo;
    // The senders (IPv4, network byte order) the multicast video receiver takes from.
    std::function<void(std::vector<std::uint32_t> sources)> acceptMulticastVideoFrom;
    std::function<void()> stopVideo;
    std::function<void()> startAudio;
    std::function<void()> stopAudio;
    // One message from the multicast audio port, on the receiver's thread.
    std::function<void(Bytes message)> playMulticastAudio;
    std::function<void()> clearPicture;
    DisplayKeepAlive& keepAlive;
    std::shared_ptr<MulticastReceiver> multicastAudio;
    // Where the multicast sound port is joined and left, in order, away from the main queue.
    std::shared_ptr<SerialQueue> receiverQueue;
    std::function<void(std::string line)> log;
    std::function<void(std::string line)> diagnostic;
    std::function<void(std::string_view field)> changed;
    // The links a keyframe request goes to, and the request itself.
    std::function<std::vector<std::shared_ptr<PeerLink>>()> teacherLinks;
    // The addresses of the teacher links (IPv4, network byte order): the only multicast senders.
    std::function<std::vector<std::uint32_t>()> teacherSources;
    std::function<void(const std::shared_ptr<PeerLink>& link)> sendKeyframeRequest;
  };

  explicit StreamControl(Services services);
  ~StreamControl();
  StreamControl(const StreamControl&) = delete;
  StreamControl& operator=(const StreamControl&) = delete;

  bool isBroadcasting() const { return isBroadcasting_; }
  StreamTier activeStreamTier() const { return activeStreamTier_; }

  // "streamStart": "multicast" receives the group, anything else the teacher's links.
  void start(const std::optional<std::string>& payload);
  // An upstream "streamStart" on a relay that also shows the stream: the frames come through the
  // relay's own upstream link, so always unicast, and a relay plays no sound of its own. Silent.
  void startRelayed();
  // "streamStop", and the loss of the last teacher link while a stream runs.
  void stopAll();
  // The decoder showed the first picture of a stream.
  void firstFrameArrived();
  // The decoder cannot go on without a keyframe.
  void keyframeNeeded();
  // A tiered frame arrived with `tier`.
  void receivedTieredFrame(StreamTier tier);
  // The teacher moved this student to `tier`.
  void degradedTo(StreamTier tier);
  // A teacher link came, went, or was heard from for the first time: the multicast receivers
  // take from the teacher sources as they are now.
  void teacherLinksChanged();

 private:
  // Returns the sources now accepted.
  std::vector<std::uint32_t> acceptTeacherSources();
  void startMulticastAudio();
  void leaveAudioPort();
  void engageKeepAliveOnce();
  void setTier(StreamTier tier);

  Services services_;
  bool isBroadcasting_ = false;
  StreamTier activeStreamTier_ = StreamTier::primary;
  bool keepAliveEngaged_ = false;
};

}  // namespace orvessa

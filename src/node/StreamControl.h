#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/StreamTier.h"
#include "multicast/MulticastAdmission.h"
#include "multicast/MulticastStreamKey.h"
#include "net/PeerLink.h"
#include "packets/Bytes.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

class DisplayKeepAlive;
class MulticastReceiver;

// The teacher's broadcast on a student: starts and stops unicast and multicast reception, the
// multicast sound, holds the displays awake once per stream, asks open teacher links for a
// keyframe when the decoder needs one, and follows the stream tier. Multicast video and sound
// are taken only from the teacher links' addresses, kept current as the links come and go; or,
// when a "streamStart" under a classroom PIN asks for a signed stream, only as datagrams that
// carry that stream's tag, whatever address they come from. Owns the observable fields
// `isBroadcasting` and `activeStreamTier`, announced through `changed`. Main queue only.
class StreamControl {
 public:
  // What the stream drives; each runs on the main queue.
  struct Services {
    std::function<void()> startUnicastVideo;
    std::function<void()> startMulticastVideo;
    // What the multicast video receiver takes: the teacher's addresses, or a signed stream.
    std::function<void(MulticastAdmission admission)> acceptMulticastVideoFrom;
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
    // The key derived from the classroom PIN in force; none without a PIN. A command that reaches
    // the stream under a PIN has passed the classroom gate, so its payload is the teacher's.
    std::function<std::optional<std::array<std::uint8_t, 32>>()> classroomKey;
  };

  // How many ended signed streams are remembered, so that a recorded "streamStart" of one cannot
  // open it again for its recorded datagrams.
  static constexpr std::size_t maxEndedStreams = 16;

  explicit StreamControl(Services services);
  ~StreamControl();
  StreamControl(const StreamControl&) = delete;
  StreamControl& operator=(const StreamControl&) = delete;

  bool isBroadcasting() const { return isBroadcasting_; }
  StreamTier activeStreamTier() const { return activeStreamTier_; }

  // "streamStart": "multicast" receives the group, "multicast;signed=<nonce>" the group's
  // datagrams tagged for that stream (StreamStartPayload), anything else the teacher's links. A
  // signed field that is malformed, or names a stream that has ended, refuses the command.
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
  // take from the teacher sources as they are now (a signed stream needs no addresses).
  void teacherLinksChanged();
  // The signed stream being received, if any.
  const std::optional<MulticastStreamKey>& signedStream() const { return signedStream_; }

 private:
  // Tells both multicast receivers what to take: the signed stream, or the teacher sources (which
  // it returns).
  std::vector<std::uint32_t> applyAdmission();
  void startMulticast();
  void startMulticastAudio();
  // Remembers the signed stream in force, if any, as ended.
  void endSignedStream();
  void leaveAudioPort();
  void engageKeepAliveOnce();
  void setTier(StreamTier tier);

  Services services_;
  bool isBroadcasting_ = false;
  StreamTier activeStreamTier_ = StreamTier::primary;
  bool keepAliveEngaged_ = false;
  std::optional<MulticastStreamKey> signedStream_;
  std::deque<std::uint64_t> endedStreamNonces_;
};

}  // namespace orvessa

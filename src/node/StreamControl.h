#pragma once

#include <array>
#include <chrono>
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
#include "multicast/MulticastSenderCensus.h"
#include "multicast/MulticastStreamKey.h"
#include "net/PeerLink.h"
#include "packets/Bytes.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"

namespace orvessa {

class SystemActions;
class MulticastReceiver;

// The teacher's broadcast on a student: starts and stops unicast and multicast reception, the
// multicast sound, holds the displays awake once per stream, asks open teacher links for a
// keyframe when the decoder needs one, and follows the stream tier. Owns the observable fields
// `isBroadcasting` and `activeStreamTier`, announced through `changed`. Main queue only.
//
// Which multicast datagrams are taken:
// - a signed stream (a "streamStart" under a classroom PIN that names one): only datagrams that
//   carry its tag, whatever address they come from;
// - unsigned multicast: only those from the teacher sources (the teacher links' addresses and
//   the addresses they name), kept current as the links come and go; and, when none of those
//   sends, the lone sender: a teacher that names nothing may send from an address its link does
//   not show (over IPv6, by another interface, behind a relay that says nothing). During the
//   first `senderWatchRounds` rounds after the start, a sender that is the only one sending
//   well-formed stream datagrams for `roundsToTakeLoneSender` rounds in a row, while no teacher
//   source sends at all, is taken until the stream ends, and logged. Two such senders are a
//   stranger and the teacher, or two strangers: neither is taken, and that is logged too. A
//   stranger is thus taken only where the teacher's multicast does not arrive at all.
class StreamControl {
 public:
  // What the stream drives; each runs on the main queue.
  struct Services {
    std::function<void()> startUnicastVideo;
    std::function<void()> startMulticastVideo;
    // What the multicast video receiver takes: the teacher's addresses, or a signed stream.
    std::function<void(MulticastAdmission admission)> acceptMulticastVideoFrom;
    // Who sent to the multicast video port since the last call.
    std::function<MulticastSenderCensus()> videoSenderCensus;
    std::function<void()> stopVideo;
    std::function<void()> startAudio;
    std::function<void()> stopAudio;
    // One message from the multicast audio port, on the receiver's thread.
    std::function<void(Bytes message)> playMulticastAudio;
    std::function<void()> clearPicture;
    // Keeps the displays awake while a broadcast is shown.
    SystemActions& systemActions;
    std::shared_ptr<MulticastReceiver> multicastAudio;
    // Where the multicast sound port is joined and left, in order, away from the main queue.
    std::shared_ptr<SerialQueue> receiverQueue;
    // Where the lone-sender watch's rounds run: the queue this control runs on.
    std::shared_ptr<SerialQueue> mainQueue;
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

  // The lone-sender rule of unsigned multicast (see above).
  static constexpr std::chrono::seconds senderWatchRound{1};
  static constexpr int senderWatchRounds = 10;
  static constexpr int roundsToTakeLoneSender = 2;
  // Fewer datagrams in a round are no stream: a video stream sends dozens, sound a hundred.
  static constexpr std::uint64_t minStreamDatagramsPerRound = 3;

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
  // The sender taken by the lone-sender rule for the unsigned stream now running, if any.
  const std::optional<std::uint32_t>& loneSender() const { return loneSender_; }

 private:
  // Tells both multicast receivers what to take: the signed stream, or the teacher sources (which
  // it returns).
  std::vector<std::uint32_t> applyAdmission();
  void startMulticast();
  void startMulticastAudio();
  // Remembers the signed stream in force, if any, as ended.
  void endSignedStream();
  // The lone-sender watch of an unsigned multicast start, and one round of it.
  void startSenderWatch();
  void endSenderWatch();
  void judgeSenders();
  void leaveAudioPort();
  void engageKeepAliveOnce();
  void setTier(StreamTier tier);

  Services services_;
  bool isBroadcasting_ = false;
  StreamTier activeStreamTier_ = StreamTier::primary;
  bool keepAliveEngaged_ = false;
  std::optional<MulticastStreamKey> signedStream_;
  std::deque<std::uint64_t> endedStreamNonces_;
  bool isUnsignedMulticast_ = false;
  std::optional<std::uint32_t> loneSender_;
  struct SenderWatch {
    int rounds = 0;
    std::optional<std::uint32_t> candidate;
    int streak = 0;
    bool saidSeveral = false;
  };
  std::optional<SenderWatch> watch_;
  TimerHandle watchTimer_;
};

}  // namespace orvessa

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control/CommandMessage.h"
#include "control/RepeatedLineLimiter.h"
#include "control/StreamTier.h"
#include "net/AcceptedConnection.h"
#include "net/PeerLink.h"
#include "net/PeerNetwork.h"
#include "net/SharedBytes.h"
#include "packets/Bytes.h"
#include "relay/RelayDownstreamInfo.h"
#include "relay/RelayDownstreamPeer.h"
#include "relay/RelayKeyframeCache.h"
#include "relay/RelayPendingPeer.h"
#include "relay/RelayStageStatistics.h"
#include "relay/RelayTeacherSources.h"
#include "relay/RelayTelemetryPayload.h"
#include "relay/RelayTelemetrySnapshot.h"
#include "runtime/Clock.h"
#include "runtime/QueueFactory.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"

namespace orvessa {

// A relay node: one link up to the teacher (plus an optional audio-only one) and links down to
// the students it serves. It copies the teacher's stream and commands down, selected student
// replies up, keeps the last keyframe of each stream tier for students joining mid-stream, moves
// congested students to the lower tier and reports its counters to the teacher.
//
// Queues: link commands, losses and the telemetry timer on "orvessa.relay.control" (every link
// is made with it as its command queue); frames and audio on each link's media queues; congestion
// reports on the links' keyframe queue; public operations on the owner's queue. All of them
// serialise on `stateLock_`, which is never held while sending, closing, logging or calling back;
// the only lock taken under it is a link's own state lock (reading its closed state). Every link
// event carries the generation it was installed under and is dropped once that is stale.
// The fan-out hands every target the same immutable buffer; a slow student drops its own frames
// on its own link.
class RelayEngine : public std::enable_shared_from_this<RelayEngine> {
 public:
  static constexpr std::string_view controlQueueLabel = "orvessa.relay.control";
  static constexpr double defaultTelemetryInterval = 2.0;
  static constexpr double minTelemetryInterval = 0.2;
  // A student asking again sooner gets nothing: the keyframe it was sent is still on its way.
  static constexpr std::chrono::milliseconds cachedIDRReserveInterval{1500};
  // However many students ask, the teacher is asked at most this often: as often as a teacher
  // makes a keyframe on request, so that a student losing pictures a moment after another one
  // does not wait for the keyframe that is due anyway.
  static constexpr std::chrono::milliseconds upstreamKeyframeRequestInterval{250};
  static constexpr std::uint64_t congestionReportsBeforeSecondary = 3;
  // A relay is planned for a class of about 40 students.
  static constexpr std::size_t plannedClassSize = 40;
  // Links this node dials to students; a teacher naming more gets this many. Room for a large
  // class assigned whole, and half of `maxDownstreams`, so students that dial in themselves
  // still find places. Each dial holds a socket and a pending entry until its student answers;
  // once answered it is a student like any other, bounded by `maxDownstreams`.
  static constexpr std::size_t maxOutboundDownstreams = 64;
  // Accepted links that have not greeted yet; beyond this the oldest is closed for each new one,
  // so idle connections cannot hold the relay's memory.
  static constexpr std::size_t maxPendingInboundLinks = 64;
  // How often the stage statistics go to the diagnostic log (when anything moved).
  static constexpr std::chrono::seconds statisticsLogInterval{60};
  // Students served at once. Every student held costs its link's buffers, so a stranger
  // registering thousands must find a ceiling well above a class.
  static constexpr std::size_t maxDownstreams = 128;
  static_assert(maxOutboundDownstreams > plannedClassSize &&
                maxOutboundDownstreams <= maxDownstreams / 2);
  // A teacher heard from within this time (any message, frame or answer) keeps the relay: a claim
  // by another identity is refused. Quiet longer, the teacher is pinged at every telemetry tick,
  // and a claim after the window takes over (the teacher's computer may be gone for good). The
  // window is at least three telemetry intervals, so one lost answer does not open it.
  static constexpr std::chrono::seconds upstreamLivenessWindow{6};
  // A command larger than this (its JSON) is not passed on: no command of the classroom comes
  // near it, and each copy would cost every student's link as much.
  static constexpr std::size_t maxRelayedCommandBytes = 64 * 1024;
  // Commands a link may hold unwritten before the relay stops handing it more: a student (or the
  // teacher) that stops reading costs the relay this much, not the link's own much larger limit.
  static constexpr std::size_t maxQueuedRelayedCommandBytes = 1024 * 1024;

  using TelemetrySnapshot = RelayTelemetrySnapshot;
  using DownstreamInfo = RelayDownstreamInfo;

  // The owner's hooks; each is called after the state lock is released, so it may call back in.
  struct Callbacks {
    // A teacher command this computer must obey itself as well.
    std::function<void(const CommandMessage&)> onUpstreamCommand;
    // Each primary-tier "FZHV" frame, for this computer's own display (on a media queue).
    std::function<void(Bytes)> onLocalFrame;
    // Each audio packet, for this computer's own playback (on an audio queue).
    std::function<void(const Bytes&)> onLocalSoundCast;
    std::function<void(bool upstreamConnected, std::int64_t downstreamCount)> onTopologyChanged;
    std::function<void(const TelemetrySnapshot&)> onTelemetry;
    std::function<void()> onUpstreamKeyframeRequest;
    // A copy of every line the engine writes to the diagnostic log.
    std::function<void(const std::string&)> onLog;
  };

  // `queues` (and its clock) and `network` must outlive the engine.
  static std::shared_ptr<RelayEngine> make(std::string nodeID, std::string nodeName,
                                           QueueFactory& queues,
                                           std::shared_ptr<PeerNetwork> network,
                                           double telemetryInterval = defaultTelemetryInterval);
  ~RelayEngine();
  RelayEngine(const RelayEngine&) = delete;
  RelayEngine& operator=(const RelayEngine&) = delete;

  // Any time, any thread.
  void setCallbacks(Callbacks callbacks);

  void start();
  void stop();
  // An answer of this computer's own to its upstream (the teacher or the relay above); dropped
  // while there is none.
  void sendUpstream(const CommandMessage& message);
  void setListenPort(std::uint16_t port);

  // Links accepted on the relay listener.
  void acceptConnection(AcceptedConnection connection);
  // `peerAddress`: the IPv4 address (network byte order) the link connects from, if known.
  void acceptPeer(std::shared_ptr<PeerLink> link,
                  std::optional<std::uint32_t> peerAddress = std::nullopt);

  // Outbound links.
  void connectUpstream(const std::string& host, std::uint16_t port);
  void connectDownstream(const std::string& host, std::uint16_t port,
                         std::optional<std::string> peerID = std::nullopt,
                         std::optional<std::string> name = std::nullopt,
                         StreamTier tier = StreamTier::primary);
  void handleAssignCommand(const CommandMessage& message,
                           std::optional<std::uint64_t> expectedGeneration = std::nullopt);
  void removeDownstream(const std::string& id);

  // Media the owner got from the teacher itself, handled as if it came on the teacher's link.
  void ingestUpstreamVideo(Bytes data);
  void ingestUpstreamAudio(Bytes data);

  void handleDegradeCommand(const CommandMessage& message,
                            std::optional<std::uint64_t> expectedGeneration = std::nullopt);
  void setDownstreamTier(StreamTier tier, const std::optional<std::string>& peerID);

  // Read under the lock.
  TelemetrySnapshot snapshotTelemetry() const;
  RelayTelemetryPayload buildTelemetryPayload() const;
  RelayStageStatistics statistics() const;
  StreamTier currentDefaultTier() const;
  bool isUpstreamPeer(const PeerLink& link) const;
  std::optional<std::string> currentUpstreamName() const;
  std::size_t cachedIDRCount() const;
  // Sorted by name.
  std::vector<DownstreamInfo> downstreamSnapshot() const;
  std::uint64_t currentGeneration() const;

  // "127.0.0.1", "localhost", "::1" or "[::1]", blanks and capitals forgiven.
  static bool isLoopbackHost(std::string_view host);

 private:
  using Actions = std::vector<std::function<void()>>;
  // Where a media event came from; none for what the owner ingests itself.
  struct LinkEvent {
    const PeerLink* link;
    std::uint64_t generation;
  };
  struct Registration;
  struct Topology {
    bool upstreamConnected;
    std::int64_t downstreamCount;
  };

  RelayEngine(std::string nodeID, std::string nodeName, QueueFactory& queues,
              std::shared_ptr<PeerNetwork> network, double telemetryInterval);

  // Lifecycle and links.
  void installCallbacks(const std::shared_ptr<PeerLink>& link, std::uint64_t generation);
  static void discard(const std::shared_ptr<PeerLink>& link);
  void emitTelemetryIfRunning(std::uint64_t expectedGeneration);
  void logStatisticsIfDue();
  void linkLost(const std::shared_ptr<PeerLink>& link, std::uint64_t generation);
  // A link's connection is set up; the teacher's tells where it went.
  void linkReady(const std::shared_ptr<PeerLink>& link, std::optional<std::uint32_t> peerIPv4,
                 std::uint64_t generation);
  // When the teacher's multicast sources changed since the students were last told: tells every
  // student (a registration of this relay naming them).
  void tellTeacherSourcesLocked(Actions& after);
  std::string teacherSourcesPayload(const std::vector<std::string>& sources) const;
  CommandMessage teacherSourcesMessage(const std::vector<std::string>& sources) const;
  // What a command's envelope adds to its texts at most: keys, a timestamp, a tag.
  static constexpr std::size_t maxEnvelopeBytes = 256;

  // Handshake.
  void linkCommand(const std::shared_ptr<PeerLink>& link, const CommandMessage& message,
                   std::uint64_t generation);
  void handshake(const std::shared_ptr<PeerLink>& link, const CommandMessage& message,
                 std::uint64_t generation);
  void adoptAudioLink(const std::shared_ptr<PeerLink>& link, const CommandMessage& message,
                      std::uint64_t generation);
  void helloAckReceived(const std::shared_ptr<PeerLink>& link, std::uint64_t generation);
  void rejectAndCloseLoopPeer(const std::shared_ptr<PeerLink>& link, const std::string& reason,
                              std::uint64_t generation);
  Registration promoteDownstreamLocked(const std::shared_ptr<PeerLink>& link, std::string id,
                                       std::string name, bool sendsHelloAck);
  void finishRegistration(Actions& after, const Registration& registration);

  // Traffic.
  void upstreamCommandLocked(const CommandMessage& message, std::size_t size,
                             std::uint64_t generation, Actions& after);
  void downstreamCommandLocked(RelayDownstreamPeer& downstream, const CommandMessage& message,
                               std::size_t size, Actions& after);
  void passDownLocked(const CommandMessage& message, std::size_t size, Actions& after);
  // False (counted, and logged once a second per kind) for a command too large to pass on.
  bool admitsRelayedSizeLocked(const CommandMessage& message, std::size_t size, Actions& after);
  // False (counted, logged) when `link` already holds as many unwritten commands as it may.
  bool hasRoomForCommandLocked(const PeerLink& link, const std::string& who, std::size_t size,
                               Actions& after);
  void keyframeRequestLocked(RelayDownstreamPeer& downstream, Actions& after);
  // Asks the teacher for a keyframe; when it was asked within upstreamKeyframeRequestInterval,
  // asks as soon as that interval ends instead, if a student still waits for a keyframe then.
  void upstreamKeyframeRequestLocked(Actions& after);
  // The request put off by the spacing, on the control queue.
  void deferredUpstreamKeyframeRequest(std::uint64_t generation);
  void handleVideoFrame(Bytes data, std::optional<LinkEvent> source);
  void handleTieredPacket(Bytes data, std::optional<LinkEvent> source);
  void handleSoundCast(Bytes data, std::optional<LinkEvent> source);
  void congestionReported(const PeerLink* link, std::uint64_t generation);
  // `isRepeat`: a keyframe the same as the cached one, sent again by the teacher.
  std::vector<std::shared_ptr<PeerLink>> videoTargetsLocked(std::optional<StreamTier> tier,
                                                            bool isKeyframe, bool isRepeat);

  // Shared helpers (the `Locked` ones expect `stateLock_` held).
  // Also notes that the teacher was heard from, when the media came on its link.
  bool acceptsUpstreamMediaLocked(const std::optional<LinkEvent>& source, bool orAudioLink);
  // The teacher's link is open and was heard from within the liveness window.
  bool upstreamAliveLocked() const;
  void logLimited(const std::string& key, const std::string& line);
  bool isCurrentLocked(std::uint64_t generation) const;
  RelayPendingPeer* pendingForLocked(const PeerLink* link);
  RelayDownstreamPeer* downstreamForLocked(const PeerLink* link);
  bool isExpectedLocked(const std::string& peerID) const;
  std::size_t outboundCountLocked() const;
  Topology topologyLocked() const;
  TelemetrySnapshot snapshotLocked() const;
  RelayTelemetryPayload payloadLocked(bool upstreamConnected, std::int64_t downstreamCount) const;
  void clearStreamStateLocked();
  std::chrono::nanoseconds now() const;
  std::shared_ptr<const Callbacks> callbacks() const;
  void notifyTopologyChanged();
  void log(const std::string& line) const;
  void run(Actions& actions);
  CommandMessage helloAck() const;

  const std::string nodeID_;
  const std::string nodeName_;
  const std::chrono::nanoseconds telemetryInterval_;
  const std::chrono::nanoseconds upstreamLivenessWindow_;
  const std::shared_ptr<SerialQueue> controlQueue_;
  const Clock& clock_;
  const std::shared_ptr<PeerNetwork> network_;

  mutable std::mutex stateLock_;
  bool isRunning_ = false;
  std::uint64_t generation_ = 0;
  std::uint16_t listenPort_ = 0;
  std::optional<std::int64_t> relaySlot_;
  TimerHandle telemetryTimer_;
  std::shared_ptr<PeerLink> upstreamPeer_;
  std::optional<std::string> upstreamID_;
  std::optional<std::string> upstreamName_;
  // Monotonic time the teacher's link last brought anything (a command, a frame, an answer).
  std::optional<std::chrono::nanoseconds> upstreamHeardAt_;
  std::shared_ptr<PeerLink> upstreamAudioPeer_;
  // Who opened the audio link, and when it last carried sound: held like the teacher's link.
  std::optional<std::string> upstreamAudioID_;
  std::optional<std::chrono::nanoseconds> upstreamAudioHeardAt_;
  bool isUpstreamStreaming_ = false;
  std::string upstreamStreamMode_ = "unicast";
  std::optional<std::chrono::nanoseconds> lastUpstreamKeyframeRequestAt_;
  // A request put off by the spacing is due (its timer is set).
  bool upstreamKeyframeRequestDeferred_ = false;
  // Keyed by link identity; each entry holds its link, so the key stays valid.
  std::map<const PeerLink*, RelayPendingPeer> pendingPeers_;
  std::map<const PeerLink*, RelayDownstreamPeer> downstreamPeers_;
  RelayKeyframeCache keyframes_;
  StreamTier defaultDownstreamTier_ = StreamTier::primary;
  std::set<StreamTier> loggedFZT2Tiers_;
  RelayStageStatistics statistics_;
  // Where the teacher's multicast comes from, and what the students were told of it.
  RelayTeacherSources teacherSources_;
  std::uint64_t nextPendingSequence_ = 0;
  std::optional<std::chrono::nanoseconds> lastStatisticsLogAt_;
  RelayStageStatistics lastLoggedStatistics_;
  std::shared_ptr<const Callbacks> callbacks_ = std::make_shared<const Callbacks>();
  // One cap line a second: an assignment naming hundreds of students too many is one event.
  RepeatedLineLimiter capLines_{std::chrono::seconds(1)};
};

}  // namespace orvessa

#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/CommandMessage.h"
#include "net/AcceptedSocket.h"
#include "net/PeerEndpoint.h"
#include "net/PeerLink.h"
#include "net/PeerLinkParameters.h"
#include "net/SharedBytes.h"
#include "net/TransportState.h"
#include "net/WebSocketTransport.h"
#include "packets/AirPlayAudioPacket.h"
#include "packets/AudioFormatInfo.h"
#include "packets/Bytes.h"
#include "packets/MultiDisplayStreamPacket.h"
#include "packets/PacketMagic.h"
#include "packets/RelayFramePacket.h"
#include "packets/SoundCastPacket.h"
#include "runtime/Clock.h"
#include "runtime/QueueFactory.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"

namespace orvessa {

class WorkerPool;

// One WebSocket link between two classroom nodes (student and teacher, relay and upstream, relay
// and student). Every message is one binary WebSocket message: control messages are bare JSON,
// media messages start with a four-byte magic. Received messages are classified by content and
// handed to their callback on the link's callback queues; sending keeps at most two video frames
// (256 KiB) in flight and two waiting (more behind a large keyframe), drops video down to the next
// keyframe, sends audio first and holds control messages until the link is ready.
//
// Queues: transport events, the receive loop and all send state on "orvessa.peer.io"; media
// callbacks on "orvessa.peer.callback", sound-cast on "orvessa.peer.audiocallback"; control
// messages, state changes, errors and the loss on the command queue (the main queue); keyframe
// requests on "orvessa.peer.keyframe". Every queue and the clock come from the owner's queue
// factory. Callbacks are installed before `start()`; send operations may be called from any thread.
class PeerConnection final : public PeerLink, public std::enable_shared_from_this<PeerConnection> {
 public:
  enum class Mode { client, server };

  static constexpr std::string_view frameMagic = PacketMagic::linkFrame;
  static constexpr std::string_view tier2Magic = PacketMagic::tieredFrame;
  static constexpr std::string_view audioMagic = PacketMagic::rawAudio;
  static constexpr std::string_view soundCastMagic = PacketMagic::soundCast;
  static constexpr std::size_t tier2HeaderSize = RelayFramePacket::headerSize;
  static constexpr std::size_t soundCastHeaderSize = SoundCastPacket::headerSize;

  static constexpr int maxInFlightFrames = 2;
  static constexpr std::size_t maxInFlightBytes = 262'144;
  static constexpr int maxAudioInFlight = 48;
  static constexpr std::size_t maxPendingAudioPackets = 64;
  static constexpr std::size_t maxPendingVideoFrames = 2;
  static constexpr std::size_t maxPendingVideoBytes = 524'288;
  // The limits above were made for keyframes that fit them. A high-rate stream's do not: at
  // 37 Mbit/s a 1080p stream sends 1.5 MB keyframes and 131 KB inter frames, and a reader that
  // keeps up still takes such a keyframe in over several frame intervals, during which two
  // waiting frames were all the link held before it dropped the rest down to the next keyframe.
  // Behind a keyframe larger than `maxInFlightBytes` the byte limits therefore grow by that
  // keyframe's size, and up to `maxPendingVideoFramesBehindLargeKeyframe` frames (half a second
  // at 30 frames per second) may wait: a stopped reader is still cut off within about half a
  // second of video. A keyframe above `maxKeyframeRoomBytes` is no picture a classroom sends and
  // is given no room.
  static constexpr std::size_t maxPendingVideoFramesBehindLargeKeyframe = 15;
  static constexpr std::size_t maxKeyframeRoomBytes = 4 * 1024 * 1024;
  static constexpr std::size_t maxPendingCommands = 64;
  // Control messages queued or being written, in bytes: room for two of the largest message.
  static constexpr std::size_t maxOutstandingCommandBytes = 32 * 1024 * 1024;
  // Received control messages not yet handled on the command queue, in bytes; beyond this the
  // link stops reading until they have been.
  static constexpr std::size_t maxCommandBytesAwaitingHandling = 32 * 1024 * 1024;
  static constexpr double keyframeRequestSpacingSeconds = 2.0;
  static constexpr std::uint16_t normalClosureCode = 1000;

  struct WireFrame {
    Bytes wireData;
    bool isKeyframe;
    bool isH264;
  };
  struct FrameKind {
    bool isKeyframe;
    bool isH264;
  };

  // Wraps a connection a listener accepted (server mode), with the link parameters in force
  // when it arrived (the listener's, so accepted links match outgoing ones). The link's queues
  // are strands of `pool`.
  static std::shared_ptr<PeerConnection> accepted(WorkerPool& pool, AcceptedSocket socket,
                                                  std::shared_ptr<SerialQueue> commandQueue,
                                                  const PeerLinkParameters& parameters);
  // Dials `endpoint` (client mode) with `parameters`.
  static std::shared_ptr<PeerConnection> connectTo(WorkerPool& pool, const PeerEndpoint& endpoint,
                                                   std::shared_ptr<SerialQueue> commandQueue,
                                                   const PeerLinkParameters& parameters);
  // Dials host:port with the classroom's current settings.
  static std::shared_ptr<PeerConnection> connectTo(WorkerPool& pool, std::string_view host,
                                                   std::uint16_t port,
                                                   std::shared_ptr<SerialQueue> commandQueue);
  // A link over any transport, its I/O work on `ioQueue` (the queue the transport's handlers run
  // on) and its other queues and clock from `queues`.
  static std::shared_ptr<PeerConnection> make(Mode mode,
                                              std::shared_ptr<WebSocketTransport> transport,
                                              std::shared_ptr<SerialQueue> ioQueue,
                                              std::shared_ptr<SerialQueue> commandQueue,
                                              QueueFactory& queues);

  // How the transport applies the link parameters.
  static WebSocketTransport::Settings transportSettings(const PeerLinkParameters& parameters);

  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  Mode mode() const { return mode_; }
  void start() override;

  // Callbacks, each read and replaced under the state lock.
  void setCallbacks(Callbacks callbacks) override;
  void setOnStateChange(std::function<void(const TransportState&)> callback);
  void setOnCommand(std::function<void(const CommandMessage&)> callback);
  void setOnFrame(std::function<void(Bytes)> callback);
  void setOnFZT2(std::function<void(Bytes)> callback);
  void setOnMultiDisplayFrame(std::function<void(MultiDisplayStreamPacket)> callback);
  void setOnAudio(std::function<void(Bytes, AudioFormatInfo)> callback);
  void setOnAirPlayAudio(std::function<void(AirPlayAudioPacket)> callback);
  void setOnSoundCast(std::function<void(Bytes)> callback);
  void setOnKeyframeNeeded(std::function<void()> callback);
  void setOnConnectionLost(std::function<void()> callback);
  void setOnError(std::function<void(const std::string&)> callback);

  bool isReady() const override;
  bool isClosedState() const override;

  static WireFrame packWireFrame(ByteView data);
  static FrameKind inspectWireFrame(ByteView data);

  // Sending; each returns at once and works on the I/O queue.
  void send(const CommandMessage& message) override;
  void sendAndClose(const CommandMessage& message,
                    double drainDelay = defaultCloseDrainDelay) override;
  void close() override;
  void sendPrepackedFrame(SharedBytes data, bool isKeyframe, bool isH264) override;
  void sendFrame(ByteView data) override;
  void sendMultiDisplayFrame(const MultiDisplayStreamPacket& packet) override;
  void sendPrepackedAudio(SharedBytes data) override;
  void sendSoundCast(SharedBytes data) override;
  void sendAudio(ByteView pcm, const AudioFormatInfo& format) override;
  void sendAirPlayAudio(const AirPlayAudioPacket& packet) override;
  std::size_t queuedCommandBytes() const override;
  // Sends an "ORVC" message of the local channel (`body` follows the magic) with a control
  // message's rules: in order with them, never dropped for video.
  void sendAgentControl(ByteView body) override;

 private:
  struct PrivateTag {};

 public:
  PeerConnection(PrivateTag, Mode mode, std::shared_ptr<SerialQueue> ioQueue,
                 std::shared_ptr<WebSocketTransport> transport,
                 std::shared_ptr<SerialQueue> commandQueue, QueueFactory& queues);

 private:
  // Receive side.
  void transportStateChanged(const TransportState& state);
  void receiveNext();
  void received(WebSocketTransport::Received result);
  void commandHandled(std::size_t size);
  void classify(Bytes message);
  // What the classroom gate hands a refused control message to: the transport's reporter, and
  // the link's `onCommandRefused` on the command queue when one is installed.
  std::function<void(const std::string&)> refusalReporter(const Callbacks& callbacks);
  void endLink();
  // True once either end closed the link on purpose; I/O queue only.
  bool isClosingNormally() const;
  void notifyConnectionLostOnce();
  void dispatchError(const std::string& error);
  template <typename Callback, typename... Arguments>
  void deliver(const std::shared_ptr<SerialQueue>& queue, const Callback& callback,
               Arguments&&... arguments);

  // Send side, I/O queue only unless noted.
  void sendControlBytes(SharedBytes data);
  void deliverControl(std::size_t length, std::function<void()> handle);
  bool admitCommandBytes(std::size_t size);
  void sendEncodedCommand(SharedBytes data);
  void flushPendingCommands();
  void enqueueVideo(SharedBytes data);
  bool holdKeyframeIfSlotsTaken(const SharedBytes& data);  // any thread
  template <typename Task>
  void postVideoTask(Task task);  // any thread
  void applyHeldKeyframe(SharedBytes held);
  void replacePendingVideoWithKeyframe(SharedBytes data);
  bool pendingVideoHasRoomFor(std::size_t size) const;
  void enqueueWireVideo(SharedBytes data);
  void drainSendQueues();
  void resetSendQueues();
  void finalSendThenClose(SharedBytes data, double closeDelay);
  void requestKeyframeIfDue();

  const Mode mode_;
  const std::shared_ptr<SerialQueue> ioQueue_;
  const std::shared_ptr<WebSocketTransport> transport_;
  const std::shared_ptr<SerialQueue> commandQueue_;
  const std::shared_ptr<SerialQueue> callbackQueue_;
  const std::shared_ptr<SerialQueue> audioCallbackQueue_;
  const std::shared_ptr<SerialQueue> keyframeQueue_;
  const Clock& clock_;

  mutable std::mutex stateLock_;
  Callbacks callbacks_;
  bool isReady_ = false;
  bool isClosedState_ = false;
  bool didNotifyConnectionLost_ = false;

  std::atomic<std::size_t> commandBytesAwaitingHandling_{0};
  // Control messages posted by `send` and not yet taken in by the I/O queue, in bytes; with
  // `commandBytesOutstanding_` (written there, read anywhere) they are what `queuedCommandBytes`
  // reports.
  std::atomic<std::size_t> commandBytesPosted_{0};

  // I/O queue only.
  bool isReceiving_ = false;
  bool isReceivePaused_ = false;
  // Written under offerLock_ too, so that senders on other threads can tell when every video slot
  // is taken; the I/O queue itself reads them without it.
  int inFlightFrames_ = 0;
  std::size_t inFlightBytes_ = 0;
  // What the newest keyframe adds to the video limits (see `maxKeyframeRoomBytes`).
  std::size_t keyframeRoom_ = 0;
  int audioInFlight_ = 0;
  std::deque<SharedBytes> pendingAudioQueue_;
  std::deque<SharedBytes> pendingVideoQueue_;
  std::size_t pendingVideoBytes_ = 0;
  double lastKeyframeRequestTime_ = 0;
  bool awaitingKeyframe_ = false;
  SharedBytes pendingKeyframe_;
  std::vector<SharedBytes> pendingCommands_;
  std::atomic<std::size_t> commandBytesOutstanding_{0};
  bool isClosed_ = false;
  bool peerSentClose_ = false;
  std::optional<double> pendingCloseDrainDelay_;
  TimerHandle closeSafetyTimer_;

  // A keyframe offered while every video slot was taken and no video task was queued: on the I/O
  // queue it could only have replaced the waiting keyframe, so it waits here for the next video
  // completion instead of waking the queue. Both under offerLock_.
  std::mutex offerLock_;
  SharedBytes heldKeyframe_;
  int queuedVideoTasks_ = 0;
};

}  // namespace orvessa

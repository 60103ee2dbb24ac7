/*
 * Wraps one WebSocket transport as a classroom peer link. Incoming messages are sorted by their
 * leading magic bytes and handed to the matching callback on one of several serial queues.
 * Outgoing commands, audio and video each get their own queue and limits, and keyframes clear out
 * pending inter frames. `start` posts the transport start to the I/O queue; each ready state
 * flushes waiting commands and starts a single receive loop, and a final state tears the send side
 * down and reports the loss once. `stateLock_` guards the callbacks and the ready and closed
 * flags, and `offerLock_` guards the video in-flight counters and the held keyframe. The other
 * send-queue fields are touched by tasks posted to the I/O queue and by transport completions.
 */
#include "net/PeerConnection.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "control/ClassroomContext.h"
#include "control/DiagLog.h"
#include "net/PeerTransport.h"
#include "packets/ByteReader.h"
#include "packets/RawAudioPacket.h"
#include "packets/SoundCastPacket.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"

namespace orvessa {
namespace {

// The minimum whole-message length at which each magic is recognised: the packets' own headers,
// plus at least one byte where a header alone carries nothing.
constexpr std::size_t minimumSoundCast = SoundCastPacket::headerSize;
// Each minimum is checked together with its magic in `classify`, so a message that is too short
// for one kind falls through to the later branches and finally to command decoding.
constexpr std::size_t minimumAirPlayAudio = AirPlayAudioPacket::headerSize;
// A raw audio header with no PCM after it is not treated as audio: with a 14-byte header the
// minimum is 15 bytes.
constexpr std::size_t minimumRawAudio = RawAudioPacket::headerSize + 1;
constexpr std::size_t minimumMultiDisplay = MultiDisplayStreamPacket::headerSize;
// The assertion below pins the values these rely on: the tier-2 header is 17 bytes and the frame
// magic is 4, which `inspectWireFrame` uses for its fixed offsets.
constexpr std::size_t minimumTier2 = PeerConnection::tier2HeaderSize + 1;
constexpr std::size_t minimumFrame = PeerConnection::frameMagic.size() + 1;
static_assert(minimumSoundCast == 16 && minimumAirPlayAudio == 28 && minimumRawAudio == 15 &&
              minimumMultiDisplay == 24 && minimumTier2 == 18 && minimumFrame == 5);

constexpr std::string_view h264Magic = PacketMagic::h264Frame;

// The size check comes before `subspan`, because taking a subspan past the end is undefined; an
// offset beyond the message simply yields false.
bool beginsWith(ByteView bytes, std::string_view magic, std::size_t offset = 0) {
  return bytes.size() >= offset && ByteReader::startsWith(bytes.subspan(offset), magic);
}

// Whether one more video frame of `size` may go to the transport with `frames` and `bytes` in
// flight, behind a keyframe that gives the link `room` more bytes.
bool videoSlotFree(int frames, std::size_t bytes, std::size_t size, std::size_t room) {
  // An idle link always admits one frame, however large. Otherwise the frame count must stay under
  // the cap and the bytes must fit the cap plus the keyframe allowance. For example, with no
  // allowance, a frame that would bring the bytes in flight to one over `maxInFlightBytes` waits.
  return frames == 0 || (frames < PeerConnection::maxInFlightFrames &&
                         bytes + size <= PeerConnection::maxInFlightBytes + room);
}

// The bytes a keyframe of `size` adds to the video limits: none for one the limits already hold,
// nor for one larger than any picture.
std::size_t roomBehindKeyframe(std::size_t size) {
  // Traced: a keyframe no larger than `maxInFlightBytes` gives 0; one above it but within
  // `maxKeyframeRoomBytes` gives its own size; one above `maxKeyframeRoomBytes` gives 0 again.
  const bool isLarge = size > PeerConnection::maxInFlightBytes;
  return isLarge && size <= PeerConnection::maxKeyframeRoomBytes ? size : 0;
}

// Converts fractional seconds to the queue's duration type; `duration_cast` truncates, so a value
// below one tick becomes zero.
SerialQueue::Duration seconds(double value) {
  return std::chrono::duration_cast<SerialQueue::Duration>(std::chrono::duration<double>(value));
}

}  // namespace

// Each connection makes its own callback, audio-callback and keyframe queues, so audio callbacks
// and keyframe requests run in order apart from frame and other callbacks.
PeerConnection::PeerConnection(PrivateTag, Mode mode, std::shared_ptr<SerialQueue> ioQueue,
                               std::shared_ptr<WebSocketTransport> transport,
                               std::shared_ptr<SerialQueue> commandQueue, QueueFactory& queues)
    : mode_(mode),
      ioQueue_(std::move(ioQueue)),
      transport_(std::move(transport)),
      commandQueue_(std::move(commandQueue)),
      callbackQueue_(queues.makeQueue("orvessa.peer.callback")),
      audioCallbackQueue_(queues.makeQueue("orvessa.peer.audiocallback")),
      keyframeQueue_(queues.makeQueue("orvessa.peer.keyframe")),
      clock_(queues.clock()) {}

// `PrivateTag` keeps the constructor out of outside use while still letting `make_shared` reach
// it. Note that the transport and I/O queue arguments swap places between `make` and the
// constructor.
std::shared_ptr<PeerConnection> PeerConnection::make(Mode mode,
                                                     std::shared_ptr<WebSocketTransport> transport,
                                                     std::shared_ptr<SerialQueue> ioQueue,
                                                     std::shared_ptr<SerialQueue> commandQueue,
                                                     QueueFactory& queues) {
  return std::make_shared<PeerConnection>(PrivateTag{}, mode, std::move(ioQueue),
                                          std::move(transport), std::move(commandQueue), queues);
}

// Translates link parameters into transport settings. TLS is enabled only when parameters carry
// TLS data, and a message-size limit of zero or less keeps the transport's default. `count()`
// passes raw tick counts, so the retransmission floor and ceiling durations must already be in
// microseconds and milliseconds respectively.
WebSocketTransport::Settings PeerConnection::transportSettings(
    const PeerLinkParameters& parameters) {
  WebSocketTransport::Settings settings;
  if (parameters.tls) {
    settings.useTLS = true;
    settings.pskKey = parameters.tls->key;
    settings.pskIdentity = parameters.tls->identity;
  }
  if (parameters.webSocket.maxMessageSize > 0) {
    settings.maxMessageSize = parameters.webSocket.maxMessageSize;
  }
  settings.keepAliveIdleSeconds = static_cast<int>(parameters.tcp.keepAliveIdle.count());
  settings.keepAliveIntervalSeconds = static_cast<int>(parameters.tcp.keepAliveInterval.count());
  settings.keepAliveProbeCount = parameters.tcp.keepAliveCount;
  settings.unsentBytesLimit = parameters.tcp.unsentBytesLimit;
  settings.retransmissionTimeoutFloorMicros =
      static_cast<int>(parameters.tcp.retransmissionTimeoutFloor.count());
  settings.retransmissionTimeoutCeilingMillis =
      static_cast<int>(parameters.tcp.retransmissionTimeoutCeiling.count());
  settings.idleTimeout = parameters.webSocket.idleTimeout;
  return settings;
}

std::shared_ptr<PeerConnection> PeerConnection::accepted(WorkerPool& pool, AcceptedSocket socket,
                                                         std::shared_ptr<SerialQueue> commandQueue,
                                                         const PeerLinkParameters& parameters) {
  // Every connection gets its own strand, so its transport callbacks and posted tasks never run
  // concurrently with each other.
  auto io = pool.makeStrandQueue("orvessa.peer.io");
  auto transport =
      WebSocketTransport::makeServer(io, std::move(socket), transportSettings(parameters));
  return make(Mode::server, std::move(transport), std::move(io), std::move(commandQueue), pool);
}

std::shared_ptr<PeerConnection> PeerConnection::connectTo(WorkerPool& pool,
                                                          const PeerEndpoint& endpoint,
                                                          std::shared_ptr<SerialQueue> commandQueue,
                                                          const PeerLinkParameters& parameters) {
  auto io = pool.makeStrandQueue("orvessa.peer.io");
  auto transport = WebSocketTransport::makeClient(io, endpoint.host, endpoint.port,
                                                  endpoint.target, transportSettings(parameters));
  return make(Mode::client, std::move(transport), std::move(io), std::move(commandQueue), pool);
}

// Convenience overload that dials with the endpoint and WebSocket parameters `PeerTransport`
// builds for a plain host and port.
std::shared_ptr<PeerConnection> PeerConnection::connectTo(WorkerPool& pool, std::string_view host,
                                                          std::uint16_t port,
                                                          std::shared_ptr<SerialQueue> commandQueue) {
  return connectTo(pool, PeerTransport::endpoint(host, port), std::move(commandQueue),
                   PeerTransport::webSocketParameters());
}

// Callbacks hold only weak pointers, so completions that arrive after destruction find nothing to
// call into.
PeerConnection::~PeerConnection() {
  transport_->cancel();
  closeSafetyTimer_.cancel();
}

void PeerConnection::start() {
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  // The transport is started on its own I/O queue. The state callback captures a weak pointer, so
  // the transport never keeps the connection alive.
  ioQueue_->post([weak, transport = transport_] {
    transport->start([weak](const TransportState& state) {
      if (auto self = weak.lock()) self->transportStateChanged(state);
    });
  });
}

// MARK: callbacks and flags

void PeerConnection::setCallbacks(Callbacks callbacks) {
  std::lock_guard guard(stateLock_);
  // Replaces every callback at once; messages already classified keep the snapshot they took.
  callbacks_ = std::move(callbacks);
}

// Each generated setter swaps a single callback under the state lock, leaving the others as they
// are.
#define ORVESSA_CALLBACK_SETTER(Name, member)  \
  void PeerConnection::Name(decltype(Callbacks::member) callback) { \
    std::lock_guard guard(stateLock_);         \
    callbacks_.member = std::move(callback);   \
  }
ORVESSA_CALLBACK_SETTER(setOnStateChange, onStateChange)
ORVESSA_CALLBACK_SETTER(setOnCommand, onCommand)
ORVESSA_CALLBACK_SETTER(setOnFrame, onFrame)
ORVESSA_CALLBACK_SETTER(setOnFZT2, onFZT2)
ORVESSA_CALLBACK_SETTER(setOnMultiDisplayFrame, onMultiDisplayFrame)
ORVESSA_CALLBACK_SETTER(setOnAudio, onAudio)
ORVESSA_CALLBACK_SETTER(setOnAirPlayAudio, onAirPlayAudio)
ORVESSA_CALLBACK_SETTER(setOnSoundCast, onSoundCast)
ORVESSA_CALLBACK_SETTER(setOnKeyframeNeeded, onKeyframeNeeded)
ORVESSA_CALLBACK_SETTER(setOnConnectionLost, onConnectionLost)
ORVESSA_CALLBACK_SETTER(setOnError, onError)
#undef ORVESSA_CALLBACK_SETTER

bool PeerConnection::isReady() const {
  std::lock_guard guard(stateLock_);
  return isReady_;
}

bool PeerConnection::isClosedState() const {
  std::lock_guard guard(stateLock_);
  return isClosedState_;
}

template <typename Callback, typename... Arguments>
void PeerConnection::deliver(const std::shared_ptr<SerialQueue>& queue, const Callback& callback,
                             Arguments&&... arguments) {
  // An empty callback posts nothing. Otherwise the callback is copied and the arguments are moved
  // into the task, so the caller's data need not outlive the call.
  if (!callback) return;
  queue->post([callback, ... arguments = std::forward<Arguments>(arguments)]() mutable {
    callback(std::move(arguments)...);
  });
}

// MARK: wire frames

PeerConnection::WireFrame PeerConnection::packWireFrame(ByteView data) {
  // Prefixes the frame magic. The payload counts as H.264 only when it is longer than 4 bytes and
  // starts with the H.264 magic; then byte 4 equal to 1 marks a keyframe. Anything else is treated
  // as a keyframe.
  WireFrame frame;
  frame.wireData.reserve(frameMagic.size() + data.size());
  frame.wireData.insert(frame.wireData.end(), frameMagic.begin(), frameMagic.end());
  frame.wireData.insert(frame.wireData.end(), data.begin(), data.end());
  frame.isH264 = data.size() > 4 && beginsWith(data, h264Magic);
  frame.isKeyframe = frame.isH264 ? data[4] == 1 : true;
  return frame;
}

PeerConnection::FrameKind PeerConnection::inspectWireFrame(ByteView data) {
  // A tier-2 frame carries the H.264 magic after its 17-byte header, so its keyframe flag sits at
  // index 21 (17 + 4) and at least 22 bytes are needed. A plain frame puts the flag at index 8 (4
  // + 4). Anything else reads as a non-H.264 keyframe.
  if (data.size() >= 22 && beginsWith(data, tier2Magic) &&
      beginsWith(data, h264Magic, tier2HeaderSize)) {
    return {data[21] == 1, true};
  }
  if (data.size() >= 9 && beginsWith(data, frameMagic) && beginsWith(data, h264Magic, 4)) {
    return {data[8] == 1, true};
  }
  return {true, false};
}

// MARK: receive side

void PeerConnection::transportStateChanged(const TransportState& state) {
  bool becameReady;
  std::function<void(const TransportState&)> onStateChange;
  {
    std::lock_guard guard(stateLock_);
    // A ready state arriving after the link was closed does not revive it, because
    // `isClosedState_` wins.
    isReady_ = state.isReady() && !isClosedState_;
    becameReady = isReady_;
    onStateChange = callbacks_.onStateChange;
  }
  if (becameReady) {
    // Commands queued while the link was down go out first, before any media, keeping them in
    // order.
    flushPendingCommands();
    // A `sendAndClose` issued before the link came up leaves its delay here. The queued command
    // was just flushed, so instead of draining media the link marks itself closed and closes after
    // the delay.
    if (pendingCloseDrainDelay_) {
      const double delay = *pendingCloseDrainDelay_;
      pendingCloseDrainDelay_.reset();
      isClosed_ = true;
      std::weak_ptr<PeerConnection> weak = weak_from_this();
      ioQueue_->postAfter(seconds(delay), [weak] {
        if (auto self = weak.lock()) self->close();
      });
    } else {
      drainSendQueues();
    }
    // The receive loop starts only once, however many ready states arrive.
    if (!isReceiving_) {
      isReceiving_ = true;
      receiveNext();
    }
  } else {
    // Any non-ready state drops queued media and in-flight counts, since nothing sent before it
    // can be relied on.
    resetSendQueues();
  }
  deliver(commandQueue_, onStateChange, state);

  if (state.isFinal()) {
    // Failures are logged only when they are not the tail of a normal close and the transport has
    // not already logged them per source.
    if (state.kind == TransportState::Kind::failed && !isClosingNormally() &&
        !state.isLoggedPerSource) {
      DiagLog::log("PeerConnection 連線失敗: " + state.error);
    }
    {
      std::lock_guard guard(stateLock_);
      isReady_ = false;
      isClosedState_ = true;
    }
    // The final state clears everything `sendAndClose` may have left, so no pending close or
    // command outlives the link.
    isClosed_ = true;
    pendingCommands_.clear();
    pendingCloseDrainDelay_.reset();
    resetSendQueues();
    notifyConnectionLostOnce();
  }
}

void PeerConnection::receiveNext() {
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  // Only one receive is ever outstanding; each completion decides whether to ask for the next.
  transport_->receive([weak](WebSocketTransport::Received result) {
    if (auto self = weak.lock()) self->received(std::move(result));
  });
}

void PeerConnection::received(WebSocketTransport::Received result) {
  if (!result.error.empty()) {
    if (!isClosingNormally()) DiagLog::log("PeerConnection 接收中斷: " + result.error);
    endLink();
    return;
  }
  // The close frame is recorded before `endLink`, so later cancellation errors count as a normal
  // close in `isClosingNormally`.
  if (result.isCloseFrame) peerSentClose_ = true;
  if (result.isCloseFrame || result.isEndOfStream || !result.message) {
    endLink();
    return;
  }
  // An empty message is skipped, but the loop keeps reading.
  if (!result.message->empty()) classify(std::move(*result.message));
  // Commands the command queue has not handled yet stay in memory; a peer sending huge ones
  // faster than they are handled waits for them (TCP pushes back) instead of piling them up.
  if (commandBytesAwaitingHandling_.load() > maxCommandBytesAwaitingHandling) {
    // The loop stops here without asking for the next message. `commandHandled` restarts it once
    // the backlog falls back under the limit.
    isReceivePaused_ = true;
    return;
  }
  receiveNext();
}

void PeerConnection::commandHandled(std::size_t size) {
  // `fetch_sub` returns the value before the subtraction. For example, with limit L, a backlog of
  // L + 10 and a handled size of 20, the result is L - 10, which is at or under L, so receiving
  // resumes.
  const auto before = commandBytesAwaitingHandling_.fetch_sub(size);
  if (before - size > maxCommandBytesAwaitingHandling) return;
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  // Resuming happens on the I/O queue, where `isReceivePaused_` is read and written. The flag
  // check makes sure only one resume restarts the loop, and a closed link stays stopped.
  ioQueue_->post([weak] {
    auto self = weak.lock();
    if (!self || !self->isReceivePaused_ || self->isClosedState()) return;
    self->isReceivePaused_ = false;
    self->receiveNext();
  });
}

void PeerConnection::classify(Bytes message) {
  const ByteView bytes(message);
  const std::size_t length = bytes.size();
  Callbacks callbacks;
  {
    std::lock_guard guard(stateLock_);
    callbacks = callbacks_;
  }

  if (length >= minimumSoundCast && beginsWith(bytes, soundCastMagic)) {
    // SoundCast messages go whole, header included, to the audio callback queue.
    deliver(audioCallbackQueue_, callbacks.onSoundCast, std::move(message));
  } else if (length >= minimumAirPlayAudio && beginsWith(bytes, AirPlayAudioPacket::magic)) {
    if (auto packet = AirPlayAudioPacket::unpack(bytes)) {
      deliver(callbackQueue_, callbacks.onAirPlayAudio, std::move(*packet));
    }
  } else if (length >= minimumRawAudio && beginsWith(bytes, audioMagic)) {
    // A header with a zero rate, channel count or depth is refused, never tried as JSON.
    if (auto audio = RawAudioPacket::unpack(bytes)) {
      deliver(callbackQueue_, callbacks.onAudio, std::move(audio->pcm), audio->format);
    }
  } else if (length >= minimumMultiDisplay && beginsWith(bytes, MultiDisplayStreamPacket::magic)) {
    if (auto packet = MultiDisplayStreamPacket::unpack(bytes)) {
      // Without a multi-display handler, the packet's video payload still reaches the plain frame
      // handler.
      if (callbacks.onMultiDisplayFrame) {
        deliver(callbackQueue_, callbacks.onMultiDisplayFrame, std::move(*packet));
      } else {
        deliver(callbackQueue_, callbacks.onFrame, std::move(packet->videoData));
      }
    }
  } else if (length >= minimumTier2 && beginsWith(bytes, tier2Magic)) {
    // A tier-2 message goes whole to its own handler, or without its header to the frame handler;
    // with neither set, it is dropped.
    if (callbacks.onFZT2) {
      deliver(callbackQueue_, callbacks.onFZT2, std::move(message));
    } else if (callbacks.onFrame) {
      message.erase(message.begin(), message.begin() + tier2HeaderSize);
      deliver(callbackQueue_, callbacks.onFrame, std::move(message));
    }
  } else if (length >= minimumFrame && beginsWith(bytes, frameMagic)) {
    message.erase(message.begin(), message.begin() + frameMagic.size());
    deliver(callbackQueue_, callbacks.onFrame, std::move(message));
  } else if (beginsWith(bytes, PacketMagic::agentControl)) {
    if (!callbacks.onAgentControl) return;
    message.erase(message.begin(), message.begin() + PacketMagic::agentControl.size());
    deliverControl(length, [onAgentControl = std::move(callbacks.onAgentControl),
                            body = std::move(message)]() mutable { onAgentControl(std::move(body)); });
  } else if (auto command = CommandMessage::decode(bytes, refusalReporter(callbacks))) {
    if (!callbacks.onCommand) return;
    deliverControl(length, [onCommand = std::move(callbacks.onCommand),
                            command = std::move(*command)] { onCommand(command); });
  }
}

void PeerConnection::deliverControl(std::size_t length, std::function<void()> handle) {
  // Counted until handled, so a peer that sends faster than the command queue works pauses the
  // receive loop instead of filling memory.
  commandBytesAwaitingHandling_ += length;
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  // The handler runs even if the connection is gone by then; only the byte accounting needs the
  // connection to still be alive.
  commandQueue_->post([weak, handle = std::move(handle), length] {
    handle();
    if (auto self = weak.lock()) self->commandHandled(length);
  });
}

std::function<void(const std::string&)> PeerConnection::refusalReporter(
    const Callbacks& callbacks) {
  // Without a refusal callback, the transport's own reporter is returned as it is, which may be
  // empty.
  auto transportReporter = transport_->refusedCommandReporter();
  if (!callbacks.onCommandRefused) return transportReporter;
  return [transportReporter, onRefused = callbacks.onCommandRefused,
          commandQueue = commandQueue_](const std::string& line) {
    if (transportReporter) {
      transportReporter(line);
    } else {
      // Spaced as the gate spaces its own lines: one a second for the same words.
      const auto context = ClassroomContext::current();
      if (context->refusalLines().admits(line, context->clock().monotonicNow())) {
        DiagLog::log(line);
      }
    }
    // Refusals reach the owner on the command queue, after any commands already posted there.
    commandQueue->post([onRefused, line] { onRefused(line); });
  };
}

bool PeerConnection::isClosingNormally() const {
  // Once this end closes, or the peer has said goodbye with a close frame, the reads and writes
  // still under way are cut short and end in errors such as "Operation canceled": that is how a
  // closed link ends, not a broken one, and a technician must not read it as a failure. A link
  // that never came up (its receive loop never started) did not close: it failed to open.
  return isReceiving_ && (isClosed_ || peerSentClose_);
}

void PeerConnection::endLink() {
  {
    // Marks the link closed without cancelling the transport; the final transport state or `close`
    // finishes the teardown.
    std::lock_guard guard(stateLock_);
    isReady_ = false;
    isClosedState_ = true;
  }
  notifyConnectionLostOnce();
}

void PeerConnection::notifyConnectionLostOnce() {
  std::function<void()> onConnectionLost;
  {
    std::lock_guard guard(stateLock_);
    // The flag is tested and set under the lock, so a receive error and a final state racing each
    // other still produce one notification.
    if (didNotifyConnectionLost_) return;
    didNotifyConnectionLost_ = true;
    onConnectionLost = callbacks_.onConnectionLost;
  }
  deliver(commandQueue_, onConnectionLost);
}

void PeerConnection::dispatchError(const std::string& error) {
  std::function<void(const std::string&)> onError;
  {
    std::lock_guard guard(stateLock_);
    onError = callbacks_.onError;
  }
  deliver(commandQueue_, onError, error);
}

// MARK: send side

void PeerConnection::send(const CommandMessage& message) {
  // A command that fails to encode is dropped without any report.
  auto encoded = message.encoded();
  if (!encoded) return;
  sendControlBytes(makeSharedBytes(std::move(*encoded)));
}

void PeerConnection::sendAgentControl(ByteView body) {
  Bytes data;
  data.reserve(PacketMagic::agentControl.size() + body.size());
  data.insert(data.end(), PacketMagic::agentControl.begin(), PacketMagic::agentControl.end());
  data.insert(data.end(), body.begin(), body.end());
  sendControlBytes(makeSharedBytes(std::move(data)));
}

void PeerConnection::sendControlBytes(SharedBytes data) {
  // Counts the bytes while they wait for the I/O task, so `queuedCommandBytes` includes commands
  // that have not reached the I/O queue yet.
  commandBytesPosted_ += data->size();
  ioQueue_->post([self = shared_from_this(), data] {
    self->commandBytesPosted_ -= data->size();
    if (self->isClosed_ || self->isClosedState()) return;
    // Admission counts the bytes as outstanding and may close the link. Commands held in
    // `pendingCommands_` count toward the limit too.
    if (!self->admitCommandBytes(data->size())) return;
    if (self->isReady()) {
      self->sendEncodedCommand(data);
    } else if (self->pendingCommands_.size() < maxPendingCommands) {
      self->pendingCommands_.push_back(data);
    } else {
      // The pending list is full, so this command is dropped and the bytes that admission just
      // counted are given back.
      self->commandBytesOutstanding_ -= data->size();
    }
  });
}

std::size_t PeerConnection::queuedCommandBytes() const {
  // The two counters are read one after the other, so the sum is only a snapshot.
  return commandBytesPosted_.load() + commandBytesOutstanding_.load();
}

bool PeerConnection::admitCommandBytes(std::size_t size) {
  // Replies wait here until the peer reads them; one that asks (16 MiB pings, say) and never
  // reads would otherwise keep every reply in the student's memory. It loses its link instead.
  if (commandBytesOutstanding_ + size > maxOutstandingCommandBytes) {
    // The log reports the limit in whole MiB, using integer division.
    DiagLog::log("PeerConnection 對方未讀取回覆，待送控制訊息逾 " +
                 std::to_string(maxOutstandingCommandBytes / (1024 * 1024)) + " MiB，已關閉連線");
    close();
    return false;
  }
  commandBytesOutstanding_ += size;
  return true;
}

void PeerConnection::sendEncodedCommand(SharedBytes data) {
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  const std::size_t size = data->size();
  transport_->send(std::move(data), [weak, size](const std::string& error) {
    auto self = weak.lock();
    if (!self) return;
    // The decrement is clamped with `min` so the counter cannot wrap below zero.
    self->commandBytesOutstanding_ -= std::min(size, self->commandBytesOutstanding_.load());
    if (!error.empty()) self->dispatchError(error);
  });
}

void PeerConnection::flushPendingCommands() {
  // After the move the vector is in a valid but unspecified state, so it is cleared explicitly;
  // the commands are sent in the order they were queued.
  auto pending = std::move(pendingCommands_);
  pendingCommands_.clear();
  for (auto& data : pending) sendEncodedCommand(std::move(data));
}

void PeerConnection::sendAndClose(const CommandMessage& message, double drainDelay) {
  auto encoded = message.encoded();
  SharedBytes data = encoded ? makeSharedBytes(std::move(*encoded)) : nullptr;
  // The close delay is floored at 10 ms.
  const double closeDelay = std::max(drainDelay, 0.01);
  ioQueue_->post([self = shared_from_this(), data, closeDelay] {
    if (self->isClosed_ || self->isClosedState()) return;
    // Queued media is dropped at once, so the final command is the last thing to go out.
    self->resetSendQueues();
    if (!data) {
      self->close();
    } else if (self->isReady()) {
      // Setting `isClosed_` first stops any later command, audio or video from slipping in behind
      // the final one.
      self->isClosed_ = true;
      self->finalSendThenClose(data, closeDelay);
    } else if (self->pendingCommands_.size() < maxPendingCommands) {
      self->isClosed_ = true;
      self->pendingCommands_.push_back(data);
      // `transportStateChanged` flushes this command and schedules the close if the link comes up.
      // The timer below closes the link if it never does: after 4 times the delay, but at least
      // 0.4 s (0.05 s gives 0.4 s, 0.5 s gives 2 s).
      self->pendingCloseDrainDelay_ = closeDelay;
      std::weak_ptr<PeerConnection> weak = self;
      self->closeSafetyTimer_ =
          self->ioQueue_->postAfter(seconds(std::max(4 * closeDelay, 0.4)), [weak] {
            auto alive = weak.lock();
            if (alive && !alive->isClosedState()) alive->close();
          });
    } else {
      self->close();
    }
  });
}

void PeerConnection::finalSendThenClose(SharedBytes data, double closeDelay) {
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  // Send errors are ignored. The close frame follows either way, and `close` runs `closeDelay`
  // after the close-frame send completes, giving the peer time to read.
  transport_->send(std::move(data), [weak, closeDelay](const std::string&) {
    auto self = weak.lock();
    if (!self) return;
    self->transport_->sendClose(normalClosureCode, [weak, closeDelay](const std::string&) {
      auto self = weak.lock();
      if (!self) return;
      self->ioQueue_->postAfter(seconds(closeDelay), [weak] {
        if (auto alive = weak.lock()) alive->close();
      });
    });
  });
}

void PeerConnection::close() {
  {
    // The flags change under the lock at once, so `isReady` and `isClosedState` on any thread see
    // the close before the I/O task runs.
    std::lock_guard guard(stateLock_);
    isReady_ = false;
    isClosedState_ = true;
  }
  // State that belongs to the I/O queue is cleared there, and the connection stays alive until
  // that task has run.
  ioQueue_->post([self = shared_from_this()] {
    self->isClosed_ = true;
    self->pendingCloseDrainDelay_.reset();
    self->pendingCommands_.clear();
    self->resetSendQueues();
  });
  transport_->cancel();
}

void PeerConnection::sendFrame(ByteView data) {
  // Detects H.264 and the keyframe flag once, while wrapping, and passes both along so the I/O
  // side never parses the frame.
  auto frame = packWireFrame(data);
  sendPrepackedFrame(makeSharedBytes(std::move(frame.wireData)), frame.isKeyframe, frame.isH264);
}

// A sender streaming faster than the link offers most keyframes while every video slot is taken,
// when all the I/O queue could do with one is make it the waiting keyframe. Posting it would wake
// a worker for that alone, and queue it ahead of the write completion the link is waiting for.
// Held instead, the newest such keyframe is applied by that completion just before it drains.
// Only while no video task is queued, so it never overtakes a frame offered before it.
bool PeerConnection::holdKeyframeIfSlotsTaken(const SharedBytes& data) {
  // When not ready the keyframe takes the normal path, which drops it. A new held keyframe
  // replaces an older one, so only the newest is kept.
  if (!isReady()) return false;
  std::lock_guard guard(offerLock_);
  if (queuedVideoTasks_ > 0 ||
      videoSlotFree(inFlightFrames_, inFlightBytes_, data->size(), keyframeRoom_)) {
    return false;
  }
  heldKeyframe_ = data;
  return true;
}

// Every task that touches the video queues goes through here, so a held keyframe is applied
// before the frames offered after it.
template <typename Task>
void PeerConnection::postVideoTask(Task task) {
  {
    // The counter rises before the post, so `holdKeyframeIfSlotsTaken` sees that a video task is
    // queued and stops holding frames.
    std::lock_guard guard(offerLock_);
    ++queuedVideoTasks_;
  }
  ioQueue_->post([self = shared_from_this(), task = std::move(task)]() mutable {
    SharedBytes held;
    {
      std::lock_guard guard(self->offerLock_);
      --self->queuedVideoTasks_;
      // The count and the held keyframe are taken under one lock, so a keyframe held while this
      // task was queued runs before this task.
      held = std::exchange(self->heldKeyframe_, nullptr);
    }
    self->applyHeldKeyframe(std::move(held));
    task();
  });
}

void PeerConnection::applyHeldKeyframe(SharedBytes held) {
  // A held keyframe is discarded when the link is not ready or is closing.
  if (held && isReady() && !isClosed_) replacePendingVideoWithKeyframe(std::move(held));
}

void PeerConnection::replacePendingVideoWithKeyframe(SharedBytes data) {
  // A keyframe makes every queued inter frame useless: the receiver resynchronises on it.
  pendingVideoQueue_.clear();
  pendingVideoBytes_ = 0;
  {
    std::lock_guard guard(offerLock_);
    // Written under `offerLock_` because offering threads read it in `holdKeyframeIfSlotsTaken`.
    keyframeRoom_ = roomBehindKeyframe(data->size());
  }
  pendingKeyframe_ = std::move(data);
  // Inter frames are accepted again, since they now follow a keyframe.
  awaitingKeyframe_ = false;
}

bool PeerConnection::pendingVideoHasRoomFor(std::size_t size) const {
  // Behind a large keyframe, a separate frame cap applies and the byte cap grows by that
  // keyframe's allowance.
  const std::size_t bytes = pendingVideoBytes_ + size;
  if (keyframeRoom_ == 0) {
    return pendingVideoQueue_.size() < maxPendingVideoFrames && bytes <= maxPendingVideoBytes;
  }
  return pendingVideoQueue_.size() < maxPendingVideoFramesBehindLargeKeyframe &&
         bytes <= maxPendingVideoBytes + keyframeRoom_;
}

void PeerConnection::sendPrepackedFrame(SharedBytes data, bool isKeyframe, bool isH264) {
  // A keyframe may be held instead of posted; see `holdKeyframeIfSlotsTaken`.
  if (isH264 && isKeyframe && holdKeyframeIfSlotsTaken(data)) return;
  postVideoTask([self = shared_from_this(), data = std::move(data), isKeyframe, isH264] {
    if (!self->isReady() || self->isClosed_) return;
    if (!isH264) {
      // Non-H.264 frames are queued only while queued plus in-flight frames stay under
      // `maxInFlightFrames`; past that they are dropped silently.
      const auto queued = self->pendingVideoQueue_.size() + self->inFlightFrames_;
      if (queued < static_cast<std::size_t>(maxInFlightFrames)) {
        self->pendingVideoBytes_ += data->size();
        self->pendingVideoQueue_.push_back(data);
        self->drainSendQueues();
      }
      return;
    }
    if (isKeyframe) {
      self->replacePendingVideoWithKeyframe(data);
      self->drainSendQueues();
      return;
    }
    // Inter frames are dropped until a keyframe arrives, since they could not be decoded without
    // one.
    if (self->awaitingKeyframe_) return;
    if (self->pendingVideoHasRoomFor(data->size())) {
      self->pendingVideoBytes_ += data->size();
      self->pendingVideoQueue_.push_back(data);
      self->drainSendQueues();
      return;
    }
    // Overflow drops this frame, blocks inter frames and asks the sender for a keyframe.
    self->awaitingKeyframe_ = true;
    self->requestKeyframeIfDue();
  });
}

void PeerConnection::requestKeyframeIfDue() {
  const double now = Clock::secondsSinceReferenceDate(clock_.wallNow());
  // Requests are spaced by wall-clock time. The timestamp is updated only when a handler exists,
  // so a handler set later gets its first request at once.
  if (now - lastKeyframeRequestTime_ < keyframeRequestSpacingSeconds) return;
  std::function<void()> onKeyframeNeeded;
  {
    std::lock_guard guard(stateLock_);
    onKeyframeNeeded = callbacks_.onKeyframeNeeded;
  }
  if (!onKeyframeNeeded) return;
  lastKeyframeRequestTime_ = now;
  keyframeQueue_->post(std::move(onKeyframeNeeded));
}

void PeerConnection::sendMultiDisplayFrame(const MultiDisplayStreamPacket& packet) {
  auto data = makeSharedBytes(packet.pack());
  postVideoTask([self = shared_from_this(), data] {
    if (!self->isReady() || self->isClosed_) return;
    // Multi-display frames have no keyframe logic: when the pending limits are reached, the newest
    // frame is dropped.
    if (self->pendingVideoQueue_.size() < maxPendingVideoFrames &&
        self->pendingVideoBytes_ + data->size() <= maxPendingVideoBytes) {
      self->pendingVideoBytes_ += data->size();
      self->pendingVideoQueue_.push_back(data);
      self->drainSendQueues();
    }
  });
}

void PeerConnection::sendPrepackedAudio(SharedBytes data) {
  ioQueue_->post([self = shared_from_this(), data = std::move(data)] {
    if (!self->isReady() || self->isClosed_) return;
    // Audio that falls behind loses its oldest packets; video refuses its newest instead.
    if (self->pendingAudioQueue_.size() >= maxPendingAudioPackets) {
      self->pendingAudioQueue_.pop_front();
    }
    self->pendingAudioQueue_.push_back(data);
    self->drainSendQueues();
  });
}

void PeerConnection::sendSoundCast(SharedBytes data) { sendPrepackedAudio(std::move(data)); }

void PeerConnection::sendAudio(ByteView pcm, const AudioFormatInfo& format) {
  sendPrepackedAudio(makeSharedBytes(RawAudioPacket::pack(pcm, format)));
}

void PeerConnection::sendAirPlayAudio(const AirPlayAudioPacket& packet) {
  sendPrepackedAudio(makeSharedBytes(packet.pack()));
}

void PeerConnection::drainSendQueues() {
  if (!isReady() || isClosed_) return;
  std::weak_ptr<PeerConnection> weak = weak_from_this();

  // Audio goes first. While audio is pending and its in-flight limit is reached, the method
  // returns, so video never overtakes waiting audio.
  while (!pendingAudioQueue_.empty()) {
    if (audioInFlight_ >= maxAudioInFlight) return;  // video waits behind audio
    auto packet = std::move(pendingAudioQueue_.front());
    pendingAudioQueue_.pop_front();
    ++audioInFlight_;
    // Each completion frees a slot and drains again, so the queues are pushed on by completions
    // rather than by polling.
    transport_->send(std::move(packet), [weak](const std::string& error) {
      auto self = weak.lock();
      if (!self) return;
      self->audioInFlight_ = std::max(0, self->audioInFlight_ - 1);
      if (error.empty()) {
        self->drainSendQueues();
      } else {
        self->dispatchError(error);
      }
    });
  }

  auto mayStartVideo = [this](std::size_t size) {
    return videoSlotFree(inFlightFrames_, inFlightBytes_, size, keyframeRoom_);
  };
  if (pendingKeyframe_) {
    // A keyframe that cannot start yet blocks the queued video too, so no inter frame goes out
    // ahead of it.
    if (!mayStartVideo(pendingKeyframe_->size())) return;
    enqueueWireVideo(std::move(pendingKeyframe_));
    pendingKeyframe_ = nullptr;
  }
  // Draining stops at the first frame that does not fit, keeping frames in order.
  while (!pendingVideoQueue_.empty() && mayStartVideo(pendingVideoQueue_.front()->size())) {
    auto frame = std::move(pendingVideoQueue_.front());
    pendingVideoQueue_.pop_front();
    pendingVideoBytes_ = pendingVideoBytes_ >= frame->size() ? pendingVideoBytes_ - frame->size() : 0;
    enqueueWireVideo(std::move(frame));
  }
}

void PeerConnection::enqueueWireVideo(SharedBytes data) {
  const std::size_t size = data->size();
  {
    // The counters change under `offerLock_` because offering threads read them to decide whether
    // to hold a keyframe.
    std::lock_guard guard(offerLock_);
    ++inFlightFrames_;
    inFlightBytes_ += size;
  }
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  transport_->send(std::move(data), [weak, size](const std::string& error) {
    auto self = weak.lock();
    if (!self) return;
    SharedBytes held;
    {
      std::lock_guard guard(self->offerLock_);
      // Clamped because `resetSendQueues` may have zeroed the counters while this send was still
      // outstanding.
      self->inFlightFrames_ = std::max(0, self->inFlightFrames_ - 1);
      self->inFlightBytes_ = self->inFlightBytes_ >= size ? self->inFlightBytes_ - size : 0;
      held = std::exchange(self->heldKeyframe_, nullptr);
    }
    // This applies the newest held keyframe before draining, so it goes out ahead of the older
    // queued frames it replaces.
    self->applyHeldKeyframe(std::move(held));
    if (error.empty()) {
      self->drainSendQueues();
    } else {
      self->dispatchError(error);
    }
  });
}

void PeerConnection::resetSendQueues() {
  {
    // In-flight counts drop to zero even though sends may still complete; their completions clamp
    // at zero instead of going negative.
    std::lock_guard guard(offerLock_);
    inFlightFrames_ = 0;
    inFlightBytes_ = 0;
    keyframeRoom_ = 0;
    heldKeyframe_ = nullptr;
  }
  audioInFlight_ = 0;
  pendingAudioQueue_.clear();
  pendingVideoQueue_.clear();
  pendingVideoBytes_ = 0;
  awaitingKeyframe_ = false;
  pendingKeyframe_ = nullptr;
}

}  // namespace orvessa

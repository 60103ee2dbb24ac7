#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "control/CommandMessage.h"
#include "net/SharedBytes.h"
#include "net/TransportState.h"
#include "packets/AirPlayAudioPacket.h"
#include "packets/AudioFormatInfo.h"
#include "packets/Bytes.h"
#include "packets/MultiDisplayStreamPacket.h"

namespace orvessa {

// One link between two classroom nodes as its users see it: messages out, callbacks in, and
// whether it is up. The listener and the relay depend on this, not on the socket behind it, so
// their rules can be proven against links a test drives by hand.
//
// Callbacks are installed before `start()`; control messages, state changes, errors and the loss
// arrive on the command queue the link was made with, media on the link's callback queues. Send
// operations may be called from any thread and return at once.
class PeerLink {
 public:
  static constexpr double defaultCloseDrainDelay = 0.05;

  struct Callbacks {
    std::function<void(const TransportState&)> onStateChange;
    std::function<void(const CommandMessage&)> onCommand;
    std::function<void(Bytes)> onFrame;
    std::function<void(Bytes)> onFZT2;
    std::function<void(MultiDisplayStreamPacket)> onMultiDisplayFrame;
    std::function<void(Bytes, AudioFormatInfo)> onAudio;
    std::function<void(AirPlayAudioPacket)> onAirPlayAudio;
    std::function<void(Bytes)> onSoundCast;
    std::function<void()> onKeyframeNeeded;  // on a queue of its own, not the command queue
    std::function<void()> onConnectionLost;
    std::function<void(const std::string&)> onError;
    // The classroom gate refused a control message that came on this link (its tag did not
    // verify); the gate's line, which names the peer in the peer's own words.
    std::function<void(const std::string& line)> onCommandRefused;
    // An "ORVC" message of the service's local channel (its bytes after the magic), on the
    // command queue. Left empty on every network link, so such a message from a peer is dropped.
    std::function<void(Bytes)> onAgentControl;
  };

  virtual ~PeerLink() = default;

  virtual void start() = 0;
  virtual void setCallbacks(Callbacks callbacks) = 0;
  virtual bool isReady() const = 0;
  virtual bool isClosedState() const = 0;

  virtual void send(const CommandMessage& message) = 0;
  // Sends `message`, then closes the link once it has had `drainDelay` seconds to leave.
  virtual void sendAndClose(const CommandMessage& message,
                            double drainDelay = defaultCloseDrainDelay) = 0;
  virtual void close() = 0;
  virtual void sendPrepackedFrame(SharedBytes data, bool isKeyframe, bool isH264) = 0;
  virtual void sendFrame(ByteView data) = 0;
  virtual void sendMultiDisplayFrame(const MultiDisplayStreamPacket& packet) = 0;
  virtual void sendPrepackedAudio(SharedBytes data) = 0;
  virtual void sendSoundCast(SharedBytes data) = 0;
  virtual void sendAudio(ByteView pcm, const AudioFormatInfo& format) = 0;
  virtual void sendAirPlayAudio(const AirPlayAudioPacket& packet) = 0;
  // Bytes of control messages handed to `send` that have not been written out yet: a relay asks
  // before it hands more to a student that stopped reading. Any thread.
  virtual std::size_t queuedCommandBytes() const = 0;
  // Sends an "ORVC" message of the service's local channel (`body` follows the magic) in order
  // with the control messages. Only a link over that channel carries them; any other drops it.
  virtual void sendAgentControl(ByteView body) { (void)body; }
};

}  // namespace orvessa

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/PeerLink.h"

namespace orvessa::test {

// A link the test drives by hand: it records what the node sends and delivers, on the calling
// thread, the commands and the loss the test makes up.
class FakePeerLink final : public PeerLink {
 public:
  void start() override { started = true; }
  void setCallbacks(Callbacks newCallbacks) override { callbacks = std::move(newCallbacks); }
  bool isReady() const override { return !closed; }
  bool isClosedState() const override { return closed; }
  void send(const CommandMessage& message) override { sent.push_back(message); }
  void sendAndClose(const CommandMessage& message, double) override {
    sent.push_back(message);
    closed = true;
  }
  void close() override { closed = true; }
  void sendPrepackedFrame(SharedBytes, bool, bool) override {}
  void sendFrame(ByteView) override {}
  void sendMultiDisplayFrame(const MultiDisplayStreamPacket&) override {}
  void sendPrepackedAudio(SharedBytes) override {}
  void sendSoundCast(SharedBytes) override {}
  void sendAudio(ByteView, const AudioFormatInfo&) override {}
  void sendAirPlayAudio(const AirPlayAudioPacket&) override {}

  // What the far side does.
  void becomeReady() const {
    if (callbacks.onStateChange) callbacks.onStateChange({TransportState::Kind::ready, {}});
  }
  void receive(const CommandMessage& message) const {
    if (callbacks.onCommand) callbacks.onCommand(message);
  }
  void lose() {
    closed = true;
    if (callbacks.onConnectionLost) callbacks.onConnectionLost();
  }
  // The sent messages of one type, in order.
  std::vector<CommandMessage> sentOfType(CommandType type) const {
    std::vector<CommandMessage> found;
    for (const auto& message : sent) {
      if (message.type() == type) found.push_back(message);
    }
    return found;
  }

  Callbacks callbacks;
  std::vector<CommandMessage> sent;
  bool started = false;
  bool closed = false;
};

}  // namespace orvessa::test

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/PeerLink.h"

namespace orvessa::test {

// A link the test drives by hand: it records what the node sends (messages, prepacked frames and
// sound-cast packets) and delivers, on the calling thread, the commands and the loss the test
// makes up.
class FakePeerLink final : public PeerLink {
 public:
  void start() override { started = true; }
  void setCallbacks(Callbacks newCallbacks) override { callbacks = std::move(newCallbacks); }
  bool isReady() const override { return !closed; }
  bool isClosedState() const override { return closed; }
  void send(const CommandMessage& message) override {
    sent.push_back(message);
    if (!readsCommands) unreadCommandBytes += message.encoded()->size();
  }
  void sendAndClose(const CommandMessage& message, double) override {
    sent.push_back(message);
    closed = true;
  }
  void close() override { closed = true; }
  void sendPrepackedFrame(SharedBytes data, bool isKeyframe, bool isH264) override {
    frames.push_back({std::move(data), isKeyframe, isH264});
  }
  void sendFrame(ByteView) override {}
  void sendMultiDisplayFrame(const MultiDisplayStreamPacket&) override {}
  void sendPrepackedAudio(SharedBytes data) override { audio.push_back(std::move(data)); }
  void sendSoundCast(SharedBytes data) override { soundCasts.push_back(std::move(data)); }
  void sendAudio(ByteView, const AudioFormatInfo&) override {}
  void sendAirPlayAudio(const AirPlayAudioPacket&) override {}
  std::size_t queuedCommandBytes() const override { return unreadCommandBytes; }
  void sendAgentControl(ByteView body) override { agentControls.emplace_back(body.begin(), body.end()); }

  // What the far side does.
  // `from`: the far end's IPv4 address as the connection reached it (network byte order).
  void becomeReady(std::optional<std::uint32_t> from = std::nullopt) const {
    TransportState ready{TransportState::Kind::ready, {}};
    ready.peerIPv4 = from;
    if (callbacks.onStateChange) callbacks.onStateChange(ready);
  }
  // Each callback runs from a copy, as the real link's do, so a node may replace the link's
  // callbacks while one of them runs.
  void receive(const CommandMessage& message) const {
    if (auto onCommand = callbacks.onCommand) onCommand(message);
  }
  // The classroom gate refused a control message that came on this link.
  void refuse(const std::string& line) const {
    if (auto onCommandRefused = callbacks.onCommandRefused) onCommandRefused(line);
  }
  void lose() {
    closed = true;
    if (auto onConnectionLost = callbacks.onConnectionLost) onConnectionLost();
  }
  // The sent messages of one type, in order.
  std::vector<CommandMessage> sentOfType(CommandType type) const {
    std::vector<CommandMessage> found;
    for (const auto& message : sent) {
      if (message.type() == type) found.push_back(message);
    }
    return found;
  }

  // A prepacked frame as it was handed over: the buffer itself, so a test can tell a shared
  // buffer from a copy.
  struct SentFrame {
    SharedBytes data;
    bool isKeyframe;
    bool isH264;
  };

  Callbacks callbacks;
  std::vector<CommandMessage> sent;
  std::vector<SentFrame> frames;
  std::vector<SharedBytes> soundCasts;
  std::vector<SharedBytes> audio;
  // The bodies of the local channel's messages, as sent.
  std::vector<Bytes> agentControls;
  bool started = false;
  bool closed = false;
  // A far side that stops reading: what is sent from then on stays queued.
  bool readsCommands = true;
  std::size_t unreadCommandBytes = 0;
};

}  // namespace orvessa::test

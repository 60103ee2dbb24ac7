/*
 * Builds the relay engine on a manual scheduler and a fake network and records every callback it
 * raises in plain vectors. Tests get helpers that register teacher and student links and push
 * frames, tiered packets, sound and commands through the handlers the engine set on those links.
 * Frames are built here so a test can compare what a link received with what that link would carry
 * on the wire.
 */
#pragma once

// The relay engine on the manual scheduler, with links a test drives by hand standing for the
// teacher and the students: every rule with an interval is proven by moving the clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/CommandMessage.h"
#include "net/PeerConnection.h"
#include "node/FakePeerLink.h"
#include "node/FakePeerNetwork.h"
#include "packets/RelayFramePacket.h"
#include "relay/RelayEngine.h"
#include "runtime/ManualScheduler.h"

namespace orvessa::test {

inline constexpr const char* relayID = "relay-id";
inline constexpr const char* relayName = "Relay 1";
inline constexpr std::uint16_t relayPort = 4600;

// "FZHV" frames: a keyframe with its parameter sets in the header (or without, for the
// injection cases), and an inter frame.
inline Bytes keyframe(Bytes sps = {0x67, 0x01}, Bytes pps = {0x68, 0x02}, Bytes payload = {0, 0, 0, 2, 0x65, 0x10}) {
  // Passing empty sps and pps builds a keyframe without parameter sets, which the injection tests
  // need.
  return RelayFramePacket::buildFZHVFrame(true, sps, pps, payload);
}
inline Bytes interFrame(std::uint8_t marker = 0x41) {
  // The caller's marker is the last byte, so tests tell inter frames apart by their final byte.
  return {'F', 'Z', 'H', 'V', 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x41, marker};
}
inline Bytes tiered(StreamTier tier, Bytes inner, std::uint32_t seq = 1) {
  // The seq argument lets a test send the same inner frame twice as two distinct packets.
  return RelayFramePacket{tier, seq, 1000, std::move(inner)}.pack();
}
inline Bytes soundCast() {
  Bytes packet{'F', 'Z', 'S', '2'};
  packet.resize(32, 7);
  return packet;
}

class RelayEngineFixture : public ::testing::Test {
 protected:
  RelayEngineFixture() {
    engine = RelayEngine::make(relayID, relayName, scheduler, network);
    RelayEngine::Callbacks callbacks;
    callbacks.onLog = [this](const std::string& line) { logs.push_back(line); };
    callbacks.onTopologyChanged = [this](bool up, std::int64_t count) {
      topology.emplace_back(up, count);
    };
    callbacks.onUpstreamCommand = [this](const CommandMessage& m) { upstreamCommands.push_back(m); };
    callbacks.onLocalFrame = [this](Bytes frame) { localFrames.push_back(std::move(frame)); };
    callbacks.onLocalSoundCast = [this](const Bytes& packet) { localSound.push_back(packet); };
    callbacks.onTelemetry = [this](const RelayTelemetrySnapshot& s) { telemetry.push_back(s); };
    callbacks.onUpstreamKeyframeRequest = [this] { ++upstreamKeyframeRequests; };
    engine->setCallbacks(std::move(callbacks));
    engine->setListenPort(relayPort);
    engine->start();
  }

  // The engine stops when it goes; by then the records its callbacks fill must still be here.
  ~RelayEngineFixture() override {
    // The body runs before members are destroyed, and logs and the other records are destroyed
    // before engine because they are declared after it. Clearing callbacks and resetting here
    // keeps the engine's last callbacks from touching vectors that are already gone.
    engine->setCallbacks({});
    engine.reset();
  }

  std::shared_ptr<FakePeerLink> accept() {
    auto link = std::make_shared<FakePeerLink>();
    engine->acceptPeer(link);
    return link;
  }
  std::shared_ptr<FakePeerLink> teacher(const std::string& name = "Teacher A") {
    auto link = accept();
    link->receive(CommandMessage::hello(PeerNodeRole::teacher, "teacher-id", name));
    return link;
  }
  std::shared_ptr<FakePeerLink> student(const std::string& name, const std::string& id = "") {
    auto link = accept();
    // An empty id becomes the name plus "-id", so student("Amy") registers as Amy-id, the id later
    // tests target.
    link->receive(CommandMessage::hello(PeerNodeRole::student, id.empty() ? name + "-id" : id, name));
    return link;
  }
  static void sendVideo(const std::shared_ptr<FakePeerLink>& link, Bytes frame) {
    // Calls the engine's handler on the link directly with no queue between, so its effects are
    // visible as soon as this returns.
    link->callbacks.onFrame(std::move(frame));
  }
  static void sendTiered(const std::shared_ptr<FakePeerLink>& link, Bytes packet) {
    link->callbacks.onFZT2(std::move(packet));
  }
  static void command(const std::shared_ptr<FakePeerLink>& link, CommandType type,
                      std::optional<std::string> payload = std::nullopt,
                      const std::string& sender = "sender-id") {
    link->receive(CommandMessage(type, sender, "Sender", std::move(payload)));
  }
  // A plain frame as the link packs it for the wire; received buffers are compared against this.
  static Bytes linkFrame(const Bytes& fzhv) { return PeerConnection::packWireFrame(fzhv).wireData; }
  static Bytes bytesOf(const FakePeerLink::SentFrame& frame) { return *frame.data; }
  bool logged(const std::string& line) const {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }

  ManualScheduler scheduler;
  std::shared_ptr<FakePeerNetwork> network = std::make_shared<FakePeerNetwork>();
  std::shared_ptr<RelayEngine> engine;
  std::vector<std::string> logs;
  std::vector<std::pair<bool, std::int64_t>> topology;
  std::vector<CommandMessage> upstreamCommands;
  std::vector<Bytes> localFrames;
  std::vector<Bytes> localSound;
  std::vector<RelayTelemetrySnapshot> telemetry;
  int upstreamKeyframeRequests = 0;
};

}  // namespace orvessa::test

#include "node/RelayModeControl.h"

#include "control/CommandMessage.h"
#include "net/AcceptedConnection.h"
#include "net/PeerAdvertiser.h"
#include "net/PeerNetwork.h"
#include "node/DualDisplayFlag.h"
#include "relay/RelayEngine.h"

namespace orvessa {

RelayModeControl::RelayModeControl(Services services)
    : services_(std::move(services)),
      engine_(RelayEngine::make(services_.deviceID, services_.deviceName, services_.queues,
                                services_.network)),
      dualDisplayFlag_(std::make_shared<DualDisplayFlag>(services_.relayDualDisplay)),
      isRelayMode_(services_.isRelay),
      isRelayDualDisplay_(services_.relayDualDisplay) {
  installEngineCallbacks();
}

RelayModeControl::~RelayModeControl() {
  stopSecondaryAdvertiser();
  engine_->setCallbacks({});
  engine_->stop();
}

// Everything but the local frames hops to the main queue and does nothing once this control is
// gone. No sound callback: a relay plays no audio of its own. No keyframe callback either: the
// engine asks the teacher itself.
void RelayModeControl::installEngineCallbacks() {
  std::weak_ptr<RelayModeControl*> weak = alive_;
  auto mainQueue = services_.mainQueue;
  auto onMain = [weak, mainQueue](std::function<void(RelayModeControl&)> task) {
    mainQueue->post([weak, task = std::move(task)] {
      if (auto self = weak.lock()) task(**self);
    });
  };
  RelayEngine::Callbacks callbacks;
  callbacks.onLocalFrame = [flag = dualDisplayFlag_, show = services_.showFrame](Bytes frame) {
    if (flag->isEnabled()) show(std::move(frame));
  };
  callbacks.onUpstreamCommand = [onMain](const CommandMessage& message) {
    onMain([message](RelayModeControl& self) { self.obeyUpstream(message); });
  };
  callbacks.onTopologyChanged = [onMain](bool, std::int64_t) {
    onMain([](RelayModeControl& self) { self.refreshRelayPublishedState(std::nullopt); });
  };
  callbacks.onTelemetry = [onMain](const RelayTelemetrySnapshot& snapshot) {
    onMain([snapshot](RelayModeControl& self) { self.refreshRelayPublishedState(snapshot); });
  };
  callbacks.onLog = [onMain](const std::string& line) {
    onMain([line](RelayModeControl& self) { self.services_.log(line); });
  };
  engine_->setCallbacks(std::move(callbacks));
}

// Only a relay that shows the stream acts on the teacher's commands itself; the engine has
// already passed them down. Nothing here is logged: the engine logs what it forwards. A lock is
// answered either way, so the teacher learns what it achieved on this computer.
void RelayModeControl::obeyUpstream(const CommandMessage& message) {
  if (!isRelayMode_) return;
  std::optional<std::string> answer;
  if (isRelayDualDisplay_) {
    answer = services_.obeyUpstream(message);
  } else if (message.type() == CommandType::lock) {
    answer = CommandMessage::lockResultAckPayload(std::string(relayOnlyLockOutcome));
  }
  if (answer) {
    engine_->sendUpstream(CommandMessage(CommandType::helloAck, services_.deviceID,
                                         services_.deviceName, std::move(answer)));
  }
}

void RelayModeControl::setRelayDualDisplay(bool enabled) {
  dualDisplayFlag_->set(enabled);
  publish("isRelayDualDisplay", isRelayDualDisplay_, enabled);
  if (!enabled && isRelayMode_) services_.stopAllStreams();
}

void RelayModeControl::startEngine(std::uint16_t port) {
  engine_->setListenPort(port);
  engine_->start();
}

void RelayModeControl::enter(std::uint16_t port) {
  publish("isRelayMode", isRelayMode_, true);
  startEngine(port);
}

void RelayModeControl::leave() {
  publish("isRelayMode", isRelayMode_, false);
  stopSecondaryAdvertiser();
  engine_->stop();
  resetPublishedState();
}

void RelayModeControl::stopSecondaryAdvertiser() {
  if (auto advertiser = std::exchange(relayDownstreamAdvertiser_, nullptr)) advertiser->stop();
}

void RelayModeControl::startSecondaryRelayAdvertiserIfNeeded(std::uint16_t listeningPort) {
  const auto port = services_.relayPort;
  if (!isRelayMode_ || !port || *port == 0 || *port == listeningPort) return;
  if (relayDownstreamAdvertiser_) return;  // already listening there
  auto advertiser =
      services_.network->advertiser(services_.deviceName + "-Downlink", *port, PeerNodeRole::relay,
                                    services_.deviceID, services_.discovery);
  std::weak_ptr<RelayModeControl*> weak = alive_;
  auto mainQueue = services_.mainQueue;
  const auto error = advertiser->start([weak, mainQueue](AcceptedConnection connection) {
    // Move-only: carried to the main queue in a shared box. Dropped unopened, it closes, which
    // is what a connection arriving after relay mode has ended gets.
    auto box = std::make_shared<AcceptedConnection>(std::move(connection));
    mainQueue->post([weak, box] {
      auto self = weak.lock();
      if (self && (*self)->isRelayMode_) (*self)->engine_->acceptConnection(std::move(*box));
    });
  });
  if (error) {
    services_.log("中繼次要監聽埠啟動失敗: " + *error);
    return;
  }
  relayDownstreamAdvertiser_ = std::move(advertiser);
  services_.log("中繼次要監聽埠已啟動（port=" + std::to_string(*port) + "）");
}

void RelayModeControl::refreshRelayPublishedState(
    const std::optional<RelayTelemetrySnapshot>& given) {
  if (!isRelayMode_) return;
  const RelayTelemetrySnapshot snapshot = given ? *given : engine_->snapshotTelemetry();
  std::vector<std::string> names;
  for (const auto& downstream : engine_->downstreamSnapshot()) names.push_back(downstream.name);
  std::optional<std::string> upstreamName;
  if (snapshot.upstreamConnected) upstreamName = engine_->currentUpstreamName().value_or("教師端");
  // The window counts the relay's one upstream link as its connection.
  if (status_.hasUpstreamConnection != snapshot.upstreamConnected) {
    status_.hasUpstreamConnection = snapshot.upstreamConnected;
    services_.changed("hasUpstreamConnection");
    services_.changed("connectionCount");
  }
  publish("upstreamTeacherName", status_.upstreamTeacherName, std::move(upstreamName));
  publish("relayDownstreamCount", status_.downstreamCount,
          static_cast<int>(snapshot.downstreamCount));
  publish("relayDownstreamNames", status_.downstreamNames, std::move(names));
  publish("relayForwardedVideoCount", status_.forwardedVideoCount, snapshot.videoFramesForwarded);
  publish("relayForwardedAudioCount", status_.forwardedAudioCount, snapshot.audioPacketsForwarded);
  publish("relayCachedIDRCount", status_.cachedIDRCount,
          static_cast<int>(engine_->cachedIDRCount()));
}

void RelayModeControl::resetPublishedState() {
  publish("hasUpstreamConnection", status_.hasUpstreamConnection, false);
  publish("upstreamTeacherName", status_.upstreamTeacherName, std::optional<std::string>{});
  publish("relayDownstreamCount", status_.downstreamCount, 0);
  publish("relayDownstreamNames", status_.downstreamNames, std::vector<std::string>{});
  publish("relayForwardedVideoCount", status_.forwardedVideoCount, std::uint64_t{0});
  publish("relayForwardedAudioCount", status_.forwardedAudioCount, std::uint64_t{0});
  publish("relayCachedIDRCount", status_.cachedIDRCount, 0);
}

// Announces a field only when its value changed: telemetry every 2 s would otherwise redraw the
// window for counters that stood still.
template <typename T>
void RelayModeControl::publish(std::string_view field, T& member, T value) {
  if (member == value) return;
  member = std::move(value);
  services_.changed(field);
}

}  // namespace orvessa

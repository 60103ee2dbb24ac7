#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packets/Bytes.h"
#include "node/RelayStatus.h"
#include "relay/RelayTelemetrySnapshot.h"
#include "runtime/QueueFactory.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

class CommandMessage;
class PeerAdvertiser;
class PeerNetwork;
class RelayEngine;
class ServiceDiscovery;
struct DualDisplayFlag;

// The relay half of the student node: owns the relay engine, the secondary listener for
// downstream students ("--relay-port"), the dual-display switch, and the relay fields the window
// shows, kept in step with the engine and announced through `changed`. A relay that also shows
// the stream obeys the upstream's lock, brightness and stream commands itself.
//
// Main queue only, except the engine's local frames, which arrive on the upstream link's media
// queue and read only the dual-display flag. The listener decides when the mode changes and does
// the parts that touch its own links and its advertiser.
class RelayModeControl {
 public:
  struct Services {
    std::shared_ptr<SerialQueue> mainQueue;
    // Where the engine gets its control queue and clock; outlives this control.
    QueueFactory& queues;
    std::shared_ptr<PeerNetwork> network;
    std::shared_ptr<ServiceDiscovery> discovery;
    std::string deviceID;
    std::string deviceName;
    bool isRelay = false;            // starts in relay mode ("--relay")
    bool relayDualDisplay = false;   // "--relay-dual-display"
    std::optional<std::uint16_t> relayPort;  // "--relay-port"
    // A frame for this computer's own display, on the upstream link's media queue.
    std::function<void(Bytes frame)> showFrame;
    // A command from the upstream that a relay showing the stream carries out itself; returns
    // the answer the upstream gets ("helloAck" payload), if the command has one.
    std::function<std::optional<std::string>(const CommandMessage& message)> obeyUpstream;
    std::function<void()> stopAllStreams;
    std::function<void(std::string line)> log;
    std::function<void(std::string_view field)> changed;
  };

  explicit RelayModeControl(Services services);
  ~RelayModeControl();
  RelayModeControl(const RelayModeControl&) = delete;
  RelayModeControl& operator=(const RelayModeControl&) = delete;

  bool isRelayMode() const { return isRelayMode_; }
  bool isRelayDualDisplay() const { return isRelayDualDisplay_; }
  bool hasUpstreamConnection() const { return status_.hasUpstreamConnection; }
  const RelayStatus& status() const { return status_; }
  RelayEngine& engine() { return *engine_; }

  // Without dual display a relay shows nothing: turning it off in relay mode stops the stream.
  void setRelayDualDisplay(bool enabled);
  // Starts the engine listening on `port` (the main service's port).
  void startEngine(std::uint16_t port);
  // Relay mode on: the engine starts on `port`. The caller has closed its student-mode links.
  void enter(std::uint16_t port);
  // Relay mode off: the secondary listener and the engine stop, the relay fields are reset.
  void leave();
  // The secondary listener, when "--relay-port" names a port other than `listeningPort`.
  void startSecondaryRelayAdvertiserIfNeeded(std::uint16_t listeningPort);
  // The answer to a teacher's lock from a relay that does not show the stream: its students were
  // sent the lock, but this computer's own screen and input are free, and the teacher is told so
  // rather than left to count the relay as locked.
  static constexpr std::string_view relayOnlyLockOutcome =
      "partial: not locked itself (a relay that does not show the stream)";

  // Copies the engine's state into the relay fields; with no snapshot, asks the engine for one.
  void refreshRelayPublishedState(const std::optional<RelayTelemetrySnapshot>& snapshot);

 private:
  void installEngineCallbacks();
  void obeyUpstream(const CommandMessage& message);
  void stopSecondaryAdvertiser();
  void resetPublishedState();
  template <typename T>
  void publish(std::string_view field, T& member, T value);

  Services services_;
  std::shared_ptr<RelayEngine> engine_;
  std::shared_ptr<DualDisplayFlag> dualDisplayFlag_;
  std::shared_ptr<PeerAdvertiser> relayDownstreamAdvertiser_;
  bool isRelayMode_;
  bool isRelayDualDisplay_;
  RelayStatus status_;
  // Lets the engine's and the advertiser's callbacks reach this object only while it lives.
  std::shared_ptr<RelayModeControl*> alive_ = std::make_shared<RelayModeControl*>(this);
};

}  // namespace orvessa

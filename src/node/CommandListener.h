#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/OnScreenLog.h"
#include "net/AcceptedConnection.h"
#include "node/NodeState.h"
#include "node/RelayStatus.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

class PeerAdvertiser;
class PeerLink;
class PeerNetwork;
class RelayModeControl;
class ServiceDiscovery;
class StreamControl;
class TeacherLinks;
class UpdateControl;

// The student node's listening service and what it shows: it starts the advertised service,
// hands accepted connections to the teacher links or, in relay mode, to the relay engine, and
// keeps the observable state the window (or, headless, standard output) shows, announcing every
// change through `onChange`. NodeWiring makes it, with the parts it reads and switches between,
// and tells it what the other parts changed. One per process.
//
// Main queue only; accepted connections hop there and reach the listener only while it lives.
// In relay mode the relay engine owns every link: new connections go to it, none to the teacher
// links.
class CommandListener {
 public:
  // What the listener serves with and reads from. References must outlive the listener.
  struct Parts {
    std::shared_ptr<SerialQueue> mainQueue;
    // The advertised listener is made here; DNS-SD none: it serves unannounced.
    std::shared_ptr<PeerNetwork> network;
    std::shared_ptr<ServiceDiscovery> discovery;
    TeacherLinks& links;
    StreamControl& stream;
    RelayModeControl& relay;
    // None: this node has no update hooks.
    UpdateControl* update = nullptr;
    // The port of the launch options (0: the system's choice).
    std::uint16_t launchPort = 0;
    std::string deviceName;
    // The device's identity as it is now.
    std::function<std::string()> deviceID;
    // The network the computer is on and its address, read at start and on every change.
    std::function<std::string()> currentWiFiName;
    std::function<std::string()> localIP;
  };

  explicit CommandListener(Parts parts);
  ~CommandListener();
  CommandListener(const CommandListener&) = delete;
  CommandListener& operator=(const CommandListener&) = delete;

  // Observable state. `onChange` names the field that changed (NodeState's names).
  std::function<void(std::string_view field)> onChange;
  // Every field of the node and of its updates; the settings fields are left as they are made.
  NodeState state() const;
  bool isLocked() const { return isLocked_; }
  bool isBroadcasting() const;
  // Student mode: the teacher links; relay mode: 1 while the relay's upstream is linked.
  int connectionCount() const;
  const OnScreenLog& log() const { return log_; }
  OnScreenLog& log() { return log_; }
  // Why the teacher's sound cannot play here (the sound device's error); none while it can, or
  // before anything was tried.
  const std::optional<std::string>& audioProblem() const { return audioProblem_; }
  // A warning for the screen while a teacher link's control messages are refused by the
  // classroom gate; none once a command gets through or no teacher link is left.
  const std::optional<std::string>& refusedCommandWarning() const { return refusedCommandWarning_; }
  bool isRelayMode() const;
  bool isRelayDualDisplay() const;
  // Relay state, kept in step with the relay engine while this node relays; reset on leaving.
  const RelayStatus& relayStatus() const;
  std::uint16_t listeningPort() const { return listeningPort_; }
  // The update hooks; none when the node was given no updater.
  UpdateControl* update() const { return parts_.update; }

  void appendLog(std::string text);
  void clearLog();
  // A Wi-Fi change: re-reads the network name and the address.
  void wiFiChanged(const std::string& name);
  void setLocked(bool locked);
  // False when it was so already.
  bool setAudioProblem(const std::optional<std::string>& problem);
  // The teacher links were counted again (one came, went, or became an audio link).
  void teacherCountChanged();
  // A control message from `link` was refused by the classroom gate: the screen is warned, and
  // told once per link.
  void commandRefused(const PeerLink& link);
  // A command got through the gate: whatever was refused before, a teacher is heard now.
  void commandAdmitted();
  // `link` is gone; with no teacher link left, so is the warning.
  void forgetRefusals(const PeerLink& link);

  // Starts the advertised service on the launch port (the relay engine learns the port taken).
  void startService();
  // Takes a newly accepted connection (the advertiser's connection callback).
  void acceptPeerConnection(AcceptedConnection connection);
  // Starts and greets a link from a peer that has connected, not yet started; it counts as a
  // teacher once its handshake has finished. `peerAddress` (IPv4, network byte order) is where
  // it connects from, if known.
  void acceptPeerLink(std::shared_ptr<PeerLink> link,
                      std::optional<std::uint32_t> peerAddress = std::nullopt);

  // Switches between student and relay (the window's relay switch, the tray's relay item);
  // `dualDisplay`, when given, is set first. The main service keeps its port in both modes.
  void setRelayMode(bool enabled, std::optional<bool> dualDisplay);
  // Whether a relay also shows the stream itself; off in relay mode stops the stream.
  void setRelayDualDisplay(bool enabled);

 private:
  void enterRelayMode();
  void leaveRelayMode();
  void dropStudentLinks();
  void clearRefusedCommandWarning();
  void changed(std::string_view field);

  Parts parts_;
  bool isLocked_ = false;
  int connectionCount_ = 0;
  OnScreenLog log_;
  std::optional<std::string> audioProblem_;
  std::optional<std::string> refusedCommandWarning_;
  // Links whose refused commands the screen was told of (by identity only, never used).
  std::vector<const PeerLink*> linksWithRefusals_;
  std::string currentWiFiName_;
  std::string localIP_;
  std::uint16_t listeningPort_ = 0;
  std::shared_ptr<PeerAdvertiser> advertiser_;
  // Lets accepted connections reach this object only while it lives.
  std::shared_ptr<CommandListener*> alive_ = std::make_shared<CommandListener*>(this);
};

}  // namespace orvessa

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/CommandMessage.h"
#include "control/OnScreenLog.h"
#include "control/PreferenceStore.h"
#include "control/StreamTier.h"
#include "control/StudentLaunchOptions.h"
#include "net/AcceptedConnection.h"
#include "node/RelayStatus.h"
#include "node/TeacherLinks.h"
#include "runtime/QueueFactory.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"
#include "system/PowerAction.h"

namespace orvessa {

class BroadcastAudioPlayer;
class BroadcastFrameDelivery;
class BroadcastMedia;
class CommandRouter;
class KioskConfig;
class KioskModeController;
class MulticastReceiver;
class PeerAdvertiser;
class PeerLink;
class PeerNetwork;
class ProbeControl;
class QuitGuard;
class RelayModeControl;
class ServiceDiscovery;
class StreamControl;
class StudentVideoPipeline;
class SystemActions;
class UpdateChecker;
class UpdateControl;

// The student node's central controller: it starts the advertised listening service, hands
// accepted connections to its teacher links (TeacherLinks) or, in relay mode, to the relay
// engine, passes every admitted control message to the command router (CommandRouter), and keeps
// the observable state the window (or, headless, standard output) shows. One per process,
// created at start and kept for its life.
//
// Everything here runs on the main queue; link callbacks hop to it holding the listener and
// the link weakly. The broadcast, the multicast probe and relaying have controls of their own
// (StreamControl, ProbeControl, RelayModeControl) that the router and the listener use. In relay
// mode the relay engine owns every link: new connections go to it, none to the teacher links.
class CommandListener : public std::enable_shared_from_this<CommandListener> {
 public:
  // What the listener drives. References must outlive the listener.
  struct Services {
    std::shared_ptr<SerialQueue> mainQueue;
    // Where the relay engine gets its control queue and clock.
    QueueFactory& queues;
    // Links and the advertised listener; their events arrive on `mainQueue`.
    std::shared_ptr<PeerNetwork> network;
    // The multicast ports of the teacher's probe and of its multicast sound.
    std::shared_ptr<MulticastReceiver> probeReceiver;
    std::shared_ptr<MulticastReceiver> multicastAudioReceiver;
    // Where the multicast ports are joined and left (slow: a socket and a thread each).
    std::shared_ptr<SerialQueue> receiverQueue;
    std::vector<std::string> arguments;  // the process's, program path first
    std::shared_ptr<PreferenceStore> preferences;
    std::shared_ptr<KioskModeController> kiosk;
    // The broadcast: video reception and decoding, and sound.
    std::shared_ptr<StudentVideoPipeline> videoPipeline;
    // Where the pictures are shown; the stream control clears it when the streams stop.
    std::shared_ptr<BroadcastFrameDelivery> frameDelivery;
    std::shared_ptr<BroadcastAudioPlayer> audio;
    // Power, application launch, the folder wipe, brightness, the displays kept awake.
    SystemActions& systemActions;
    KioskConfig& kioskConfig;
    QuitGuard& quitGuard;
    // DNS-SD; none: the listener serves unannounced.
    std::shared_ptr<ServiceDiscovery> discovery;
    std::string hostName;
    // Ends the process through the application's quit path (the quit guard lets an
    // authorised quit through).
    std::function<void()> terminateApplication;
    // The network the computer is on and its address, read at start and on every change.
    std::function<std::string()> currentWiFiName;
    std::function<std::string()> localIP;
    // Finds and installs newer releases; none: this node has no update hooks.
    std::shared_ptr<UpdateChecker> updater = nullptr;
    // Where the received broadcast goes; none: to `videoPipeline` and `audio` in this process.
    // The service passes its agent forwarder, and then no pipeline or player of its own.
    std::shared_ptr<BroadcastMedia> media = nullptr;
  };

  // Builds the listener and runs the start-up: identity, kiosk wiring, the advertised service
  // and the fixed upstream. Call on the main queue.
  static std::shared_ptr<CommandListener> start(Services services);
  ~CommandListener();

  // Observable state. `onChange` names the field that changed.
  std::function<void(std::string_view field)> onChange;
  const std::string& deviceName() const { return deviceName_; }
  std::string deviceID() const;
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
  const std::string& currentWiFiName() const { return currentWiFiName_; }
  const std::string& localIP() const { return localIP_; }
  bool isRelayMode() const;
  bool isRelayDualDisplay() const;
  StreamTier activeStreamTier() const;
  // Relay state, kept in step with the relay engine while this node relays; reset on leaving.
  const RelayStatus& relayStatus() const;
  std::uint16_t listeningPort() const { return listeningPort_; }
  const StudentLaunchOptions& launchOptions() const { return launchOptions_; }

  // The update fields and hooks; none when the node was given no updater.
  const UpdateControl* update() const { return update_.get(); }
  void checkForUpdatesManually();
  void startInPlaceUpdate();
  void restartAndApplyUpdate();

  void appendLog(std::string text);
  void clearLog();
  // A Wi-Fi change: re-reads the network name and the address.
  void wiFiChanged(const std::string& name);

  // Takes a newly accepted connection (the advertiser's connection callback).
  void acceptPeerConnection(AcceptedConnection connection);
  // Starts and greets a link from a peer that has connected, not yet started; it counts as a
  // teacher once its handshake has finished. `peerAddress` (IPv4, network byte order) is where
  // it connects from, if known.
  void acceptPeerLink(std::shared_ptr<PeerLink> link,
                      std::optional<std::uint32_t> peerAddress = std::nullopt);
  void connectToExplicitUpstream(const std::string& host, std::uint16_t port);

  // Switches between student and relay (the window's relay switch, the tray's relay item);
  // `dualDisplay`, when given, is set first. The main service keeps its port in both modes.
  void setRelayMode(bool enabled, std::optional<bool> dualDisplay);
  // Whether a relay also shows the stream itself; off in relay mode stops the stream.
  void setRelayDualDisplay(bool enabled);

 private:
  struct PrivateTag {};

 public:
  CommandListener(PrivateTag, Services services);

 private:
  void startUp();
  void startService();
  void startUpdates();
  void makeLinks();
  void linkLost(const std::shared_ptr<PeerLink>& link, TeacherLinks::Loss loss);
  void handle(const CommandMessage& message, const std::shared_ptr<PeerLink>& link);
  void handleHello(const CommandMessage& message, const std::shared_ptr<PeerLink>& link);
  static std::string audioProblemLine(const std::string& problem);
  void audioProblemChanged(const std::optional<std::string>& problem);
  void commandRefused(const std::shared_ptr<PeerLink>& link);
  void forgetRefusals(const std::shared_ptr<PeerLink>& link);
  void handleRelayAssign(const CommandMessage& message);
  void handleRelayDegrade(const CommandMessage& message);
  void reply(const std::shared_ptr<PeerLink>& link, CommandType type,
             std::optional<std::string> payload);
  void makeControls();
  void makeRelayControl();
  void startRelayLinks();
  void enterRelayMode();
  void leaveRelayMode();
  void dropStudentLinks();
  void updateConnectionCount();
  void changed(std::string_view field);

  Services services_;
  StudentLaunchOptions launchOptions_;

  std::string deviceName_;
  bool isLocked_ = false;
  int connectionCount_ = 0;
  OnScreenLog log_;
  std::optional<std::string> audioProblem_;
  std::optional<std::string> refusedCommandWarning_;
  std::string currentWiFiName_;
  std::string localIP_;
  std::uint16_t listeningPort_ = 0;

  std::shared_ptr<PeerAdvertiser> advertiser_;
  std::shared_ptr<TeacherLinks> links_;
  // Links whose refused commands the screen was told of (by identity only, never used).
  std::vector<const PeerLink*> linksWithRefusals_;
  std::optional<std::uint16_t> customPort_;
  std::unique_ptr<StreamControl> stream_;
  std::unique_ptr<ProbeControl> probe_;
  std::unique_ptr<CommandRouter> router_;
  std::unique_ptr<RelayModeControl> relay_;
  std::unique_ptr<UpdateControl> update_;
  // The one every received frame and sound packet goes to.
  std::shared_ptr<BroadcastMedia> media_;
};

}  // namespace orvessa

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/CommandMessage.h"
#include "control/StudentLaunchOptions.h"
#include "node/TeacherLinks.h"
#include "runtime/QueueFactory.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

class BroadcastAudioPlayer;
class BroadcastFrameDelivery;
class BroadcastMedia;
class CommandListener;
class CommandRouter;
class KioskConfig;
class KioskModeController;
class MulticastReceiver;
class PeerLink;
class PeerNetwork;
class PreferenceStore;
class ProbeControl;
class QuitGuard;
class RelayModeControl;
class ServiceDiscovery;
class StreamControl;
class StudentVideoPipeline;
class SystemActions;
class UpdateChecker;
class UpdateControl;

// The student node put together: it builds the teacher links, the stream, probe and relay-mode
// controls, the command router, the update control and the listener, and carries the events
// between them: a teacher link's commands to the router, the router's greetings, answers and
// relay orders back to the links, the lock, the sound device and the links' comings and goings
// to the listener's state. Made once per process by the composition root.
//
// Main queue only; every callback it leaves behind holds it weakly.
class NodeWiring : public std::enable_shared_from_this<NodeWiring> {
 public:
  // What the node is built on. References must outlive the node.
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

  // Builds the node and runs its start-up: the kiosk's and the sound device's reports, the
  // advertised service, the fixed upstream or a relay's fixed peers, the automatic update
  // check. Call on the main queue. The listener returned shares the ownership of the whole
  // node: the node lives while anyone holds it, and ends with the last holder.
  static std::shared_ptr<CommandListener> start(Services services);
  ~NodeWiring();
  NodeWiring(const NodeWiring&) = delete;
  NodeWiring& operator=(const NodeWiring&) = delete;

 private:
  struct PrivateTag {};

 public:
  NodeWiring(PrivateTag, Services services);

 private:
  void startUp();
  void makeLinks();
  void makeControls();
  void makeRelayControl();
  void makeUpdateControl();
  void watchKioskMediaAndSound();
  void startRelayLinks();
  // `task` on this node, for as long as it lives.
  template <typename Task>
  auto whileAlive(Task task);
  std::string deviceID() const;
  void toScreen(std::string line);
  void changed(std::string_view field);
  void handle(const CommandMessage& message, const std::shared_ptr<PeerLink>& link);
  void handleHello(const CommandMessage& message, const std::shared_ptr<PeerLink>& link);
  void teacherReady();
  void linkLost(const std::shared_ptr<PeerLink>& link, TeacherLinks::Loss loss);
  static std::string audioProblemLine(const std::string& problem);
  void audioProblemChanged(const std::optional<std::string>& problem);
  void handleRelayAssign(const CommandMessage& message);
  void handleRelayDegrade(const CommandMessage& message);
  void reply(const std::shared_ptr<PeerLink>& link, CommandType type,
             std::optional<std::string> payload);

  Services services_;
  StudentLaunchOptions launchOptions_;
  std::string deviceName_;
  // The one every received frame and sound packet goes to.
  std::shared_ptr<BroadcastMedia> media_;
  std::shared_ptr<TeacherLinks> links_;
  std::unique_ptr<StreamControl> stream_;
  std::unique_ptr<ProbeControl> probe_;
  std::unique_ptr<CommandRouter> router_;
  std::unique_ptr<RelayModeControl> relay_;
  std::unique_ptr<UpdateControl> update_;
  std::unique_ptr<CommandListener> listener_;
};

}  // namespace orvessa

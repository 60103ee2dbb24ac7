/*
 * Builds a student node and joins its parts: the media output, the teacher links, the stream,
 * probe and command-routing controls, the relay control, the optional update control and finally
 * the CommandListener that is handed the others. Each part reports back through callbacks that
 * hold only a weak reference to this object, so a callback arriving after it is gone does nothing.
 * Commands from teacher links reach `handle` and pass through the router. The router calls back
 * here for greetings, replies and relay orders. Media events and sound-device problems are posted
 * to the main queue before they touch any control.
 */
#include "node/NodeWiring.h"

#include "control/ClassroomAuth.h"
#include "control/ClassroomContext.h"
#include "control/DiagLog.h"
#include "guard/KioskModeController.h"
#include "multicast/MulticastProbeStats.h"
#include "node/BroadcastMedia.h"
#include "node/CommandListener.h"
#include "node/CommandRouter.h"
#include "node/DeviceIdentity.h"
#include "node/LocalBroadcastMedia.h"
#include "node/ProbeControl.h"
#include "node/RelayModeControl.h"
#include "node/StreamControl.h"
#include "node/UpdateControl.h"
#include "packets/RawAudioPacket.h"
#include "packets/RelayFramePacket.h"
#include "playback/BroadcastAudioPlayer.h"
#include "presentation/BroadcastFrameDelivery.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayDegradePayload.h"
#include "relay/RelayEngine.h"
#include "relay/RelayMessages.h"

namespace orvessa {

std::shared_ptr<CommandListener> NodeWiring::start(Services services) {
  // The object is made shared before `startUp` because the callbacks it builds need
  // `weak_from_this`, which would be empty inside the constructor.
  auto wiring = std::make_shared<NodeWiring>(PrivateTag{}, std::move(services));
  wiring->startUp();
  CommandListener* listener = wiring->listener_.get();
  // The aliasing pointer points at the listener but owns the whole wiring, so the node lives
  // exactly as long as any copy of the returned pointer.
  return std::shared_ptr<CommandListener>(std::move(wiring), listener);
}

NodeWiring::NodeWiring(PrivateTag, Services services) : services_(std::move(services)) {}

// The controls go before the listener's advertiser stops, the links last.
NodeWiring::~NodeWiring() {
  update_.reset();
  relay_.reset();
  router_.reset();
  probe_.reset();
  stream_.reset();
  listener_.reset();
  // The links are released last, after the listener that was given a reference to them.
  links_.reset();
}

template <typename Task>
auto NodeWiring::whileAlive(Task task) {
  // Holds only a weak pointer: once the wiring is gone, the returned callable ignores its
  // arguments and does nothing.
  return [weak = weak_from_this(), task = std::move(task)](auto&&... arguments) {
    if (auto self = weak.lock()) task(*self, std::forward<decltype(arguments)>(arguments)...);
  };
}

std::string NodeWiring::deviceID() const {
  // Resolved again on each call from the launch name and the stored preferences rather than
  // cached.
  return DeviceIdentity::resolveDeviceID(launchOptions_.studentName, *services_.preferences);
}

// The controls are made before the listener and never call back while they are made; the check
// keeps it so should one start to.
void NodeWiring::toScreen(std::string line) {
  if (listener_) listener_->appendLog(std::move(line));
}

void NodeWiring::changed(std::string_view field) {
  // A field name is forwarded only once the listener exists and its `onChange` has been set.
  if (listener_ && listener_->onChange) listener_->onChange(field);
}

void NodeWiring::startUp() {
  // The launch options are read first, because the name, ports and relay flags used below come
  // from them.
  launchOptions_ = StudentLaunchOptions::fromCommandLine(services_.arguments);
  deviceName_ = DeviceIdentity::deviceName(launchOptions_.studentName, services_.hostName);
  // An injected media output wins; otherwise a local one is made over the video pipeline and audio
  // player. It must exist before `makeLinks` and `makeControls`, which capture it.
  media_ = services_.media ? services_.media
                           : std::make_shared<LocalBroadcastMedia>(services_.videoPipeline,
                                                                   services_.audio);
  makeLinks();
  // The order matters. The router takes references to the stream and probe controls, and the relay
  // control's upstream orders go to the router. The listener below dereferences the links, stream
  // and relay, so all of them are made first.
  makeControls();
  makeRelayControl();
  makeUpdateControl();
  // The update control may be absent, so the listener may be handed a null pointer for it.
  listener_ = std::make_unique<CommandListener>(CommandListener::Parts{
      .mainQueue = services_.mainQueue,
      .network = services_.network,
      .discovery = services_.discovery,
      .links = *links_,
      .stream = *stream_,
      .relay = *relay_,
      .update = update_.get(),
      .launchPort = launchOptions_.port,
      .deviceName = deviceName_,
      // The listener ends before this node.
      .deviceID = [this] { return deviceID(); },
      .currentWiFiName = services_.currentWiFiName,
      .localIP = services_.localIP,
  });

  // Each warning about the classroom setup goes both to the diagnostic log and to the screen.
  for (const auto& warning : ClassroomAuth::weaknessWarnings(*ClassroomContext::current())) {
    DiagLog::log(warning);
    toScreen(warning);
  }
  watchKioskMediaAndSound();

  // A relay's engine starts before the listener's service, while its links are dialled only after
  // the service starts, since they need the listener's port.
  if (launchOptions_.isRelay) relay_->startEngine(launchOptions_.port);
  listener_->startService();
  if (launchOptions_.isRelay) {
    startRelayLinks();
  } else if (const auto& upstream = launchOptions_.upstreamEndpoint) {
    links_->connectToExplicitUpstream(upstream->host, upstream->port);
  }
  // The automatic check runs only when an updater was supplied.
  if (update_) update_->startAutomaticCheck();
}

void NodeWiring::watchKioskMediaAndSound() {
  // Lock changes and kiosk log lines are forwarded directly, without a hop to the main queue.
  services_.kiosk->onLockStateChanged =
      whileAlive([](NodeWiring& self, bool locked) { self.listener_->setLocked(locked); });
  services_.kiosk->onLog =
      whileAlive([](NodeWiring& self, const std::string& line) { self.toScreen(line); });

  auto mainQueue = services_.mainQueue;
  // Posts a task to the main queue and checks there, when the task runs, that the wiring still
  // exists.
  auto onMain = [weak = weak_from_this(), mainQueue](std::function<void(NodeWiring&)> task) {
    mainQueue->post([weak, task = std::move(task)] {
      if (auto self = weak.lock()) task(*self);
    });
  };
  media_->setEvents(BroadcastMedia::Events{
      .firstFrameArrived =
          [onMain] { onMain([](NodeWiring& self) { self.stream_->firstFrameArrived(); }); },
      .keyframeNeeded =
          [onMain] { onMain([](NodeWiring& self) { self.stream_->keyframeNeeded(); }); },
  });

  // A sound device that cannot play is told to the screen and to the teacher's audio links, not
  // only to the diagnostic log.
  if (services_.audio) {
    // The problem is copied into the posted task, so a cleared problem (none) also reaches
    // `audioProblemChanged`.
    services_.audio->onDeviceProblemChanged = [onMain](const std::optional<std::string>& problem) {
      onMain([problem](NodeWiring& self) { self.audioProblemChanged(problem); });
    };
  }
}

// A relay launch dials its fixed students and its fixed upstream through the engine.
void NodeWiring::startRelayLinks() {
  // This uses the listening port, so it must follow `startService`.
  relay_->startSecondaryRelayAdvertiserIfNeeded(listener_->listeningPort());
  for (const auto& downstream : launchOptions_.downstreamEndpoints) {
    // Each fixed student from the launch options is dialled once through the engine, then the
    // fixed upstream if one was given.
    relay_->engine().connectDownstream(downstream.host, downstream.port);
  }
  if (const auto& upstream = launchOptions_.upstreamEndpoint) {
    relay_->engine().connectUpstream(upstream->host, upstream->port);
  }
}

void NodeWiring::makeLinks() {
  std::weak_ptr<NodeWiring> weak = weak_from_this();
  PeerLink::Callbacks media;
  // Media goes straight from the link's callback queue to where the broadcast is shown.
  std::weak_ptr<BroadcastMedia> output = media_;
  media.onFrame = [output](Bytes frame) {
    // Plain frames carry no timestamp and are ingested with zero.
    if (auto alive = output.lock()) alive->ingestFrame(std::move(frame), 0);
  };
  auto mainQueue = services_.mainQueue;
  media.onFZT2 = [output, weak, mainQueue](Bytes message) {
    auto packet = RelayFramePacket::unpack(message);
    // A message that is not a valid relay frame packet is dropped without reaching the stream
    // control.
    if (!packet) return;
    if (auto alive = output.lock()) {
      alive->ingestFrame(std::move(packet->innerFZHV), packet->timestampUs);
    }
    // The frame is shown at once on the link's callback queue, while the tier it arrived in is
    // reported to the stream control on the main queue.
    mainQueue->post([weak, tier = packet->tier] {
      if (auto self = weak.lock()) self->stream_->receivedTieredFrame(tier);
    });
  };
  media.onAirPlayAudio = [output](AirPlayAudioPacket packet) {
    if (auto alive = output.lock()) alive->playAirPlayAudio(packet);
  };
  media.onAudio = [output](Bytes pcm, AudioFormatInfo format) {
    if (auto alive = output.lock()) alive->playAudio(pcm, format);
  };
  links_ = TeacherLinks::create(TeacherLinks::Services{
      .mainQueue = services_.mainQueue,
      .network = services_.network,
      .hello = [weak] {
        auto self = weak.lock();
        // If the wiring is gone, the greeting still goes out, with an empty ID and name.
        return self ? CommandMessage::hello(PeerNodeRole::student, self->deviceID(),
                                            self->deviceName_)
                    : CommandMessage::hello(PeerNodeRole::student, "", "");
      },
      .media = std::move(media),
      .onCommand = whileAlive([](NodeWiring& self, const CommandMessage& message,
                                 const std::shared_ptr<PeerLink>& link) {
        self.handle(message, link);
      }),
      .onCommandRefused = whileAlive([](NodeWiring& self, const std::shared_ptr<PeerLink>& link) {
        self.listener_->commandRefused(*link);
      }),
      .onTeacherReady = whileAlive([](NodeWiring& self) { self.teacherReady(); }),
      .onLinkLost = whileAlive([](NodeWiring& self, const std::shared_ptr<PeerLink>& link,
                                  TeacherLinks::Loss loss) { self.linkLost(link, loss); }),
      .onCountChanged = whileAlive([](NodeWiring& self) { self.listener_->teacherCountChanged(); }),
      .onSourcesChanged = whileAlive([](NodeWiring& self) { self.stream_->teacherLinksChanged(); }),
  });
}

void NodeWiring::makeControls() {
  std::weak_ptr<NodeWiring> weak = weak_from_this();
  auto toScreen = whileAlive([](NodeWiring& self, std::string line) {
    self.toScreen(std::move(line));
  });
  std::weak_ptr<BroadcastAudioPlayer> audio = services_.audio;
  std::weak_ptr<BroadcastFrameDelivery> frameDelivery = services_.frameDelivery;
  std::weak_ptr<BroadcastMedia> media = media_;
  stream_ = std::make_unique<StreamControl>(StreamControl::Services{
      .startUnicastVideo = [media] { if (auto alive = media.lock()) alive->startUnicastVideo(); },
      .startMulticastVideo =
          [media] { if (auto alive = media.lock()) alive->startMulticastVideo(); },
      .acceptMulticastVideoFrom =
          [media](MulticastAdmission admission) {
            if (auto alive = media.lock()) alive->acceptMulticastVideoFrom(std::move(admission));
          },
      .videoSenderCensus = [media] {
        auto alive = media.lock();
        // With the media output gone, an empty census is returned.
        return alive ? alive->takeMulticastVideoSenderCensus() : MulticastSenderCensus{};
      },
      .stopVideo = [media] { if (auto alive = media.lock()) alive->stopVideo(); },
      .startAudio = [audio] { if (auto alive = audio.lock()) alive->start(); },
      .stopAudio = [audio] { if (auto alive = audio.lock()) alive->stop(); },
      .playMulticastAudio =
          [media](Bytes message) {
            auto alive = media.lock();
            if (!alive) return;
            // AirPlay packets are tried first, then raw PCM chunks; a message that is neither is
            // ignored.
            if (auto packet = AirPlayAudioPacket::unpack(message)) {
              alive->playAirPlayAudio(*packet);
            } else if (auto chunk = RawAudioPacket::unpack(message)) {
              alive->playAudio(chunk->pcm, chunk->format);
            }
          },
      .clearPicture =
          [frameDelivery] {
            if (auto alive = frameDelivery.lock()) alive->clearBroadcastImage();
          },
      .systemActions = services_.systemActions,
      .multicastAudio = services_.multicastAudioReceiver,
      .receiverQueue = services_.receiverQueue,
      .mainQueue = services_.mainQueue,
      .log = toScreen,
      .diagnostic = [](std::string line) { DiagLog::log(line); },
      .changed = whileAlive([](NodeWiring& self, std::string_view field) { self.changed(field); }),
      .teacherLinks = [weak] {
        auto self = weak.lock();
        return self ? self->links_->teachers() : std::vector<std::shared_ptr<PeerLink>>{};
      },
      .teacherSources = [weak] {
        auto self = weak.lock();
        return self ? self->links_->sourceAddresses() : std::vector<std::uint32_t>{};
      },
      .sendKeyframeRequest =
          whileAlive([](NodeWiring& self, const std::shared_ptr<PeerLink>& link) {
            self.reply(link, CommandType::requestKeyframe, std::nullopt);
          }),
      .classroomKey = []() -> std::optional<ClassroomAuth::Key> {
        // The PIN is read on each call, so a changed PIN takes effect at once; with no PIN there
        // is no key.
        const auto pin = ClassroomAuth::classroomPIN(*ClassroomContext::current());
        if (!pin) return std::nullopt;
        return ClassroomAuth::derivedKeyData(*pin);
      },
  });
  probe_ = std::make_unique<ProbeControl>(ProbeControl::Services{
      .mainQueue = services_.mainQueue,
      .receiver = services_.probeReceiver,
      .stats = std::make_shared<MulticastProbeStats>(),
      .log = toScreen,
      .sendReport = whileAlive([](NodeWiring& self, const std::shared_ptr<PeerLink>& link,
                                  std::string report) {
        self.reply(link, CommandType::multicastProbeReport, std::move(report));
      }),
  });
  router_ = std::make_unique<CommandRouter>(CommandRouter::Services{
      .mainQueue = services_.mainQueue,
      .kiosk = services_.kiosk,
      .systemActions = services_.systemActions,
      .kioskConfig = services_.kioskConfig,
      .quitGuard = services_.quitGuard,
      .stream = *stream_,
      .probe = *probe_,
      .log = toScreen,
      .terminateApplication =
          whileAlive([](NodeWiring& self) { self.services_.terminateApplication(); }),
      .greet = whileAlive([](NodeWiring& self, const CommandMessage& message,
                             const std::shared_ptr<PeerLink>& link) {
        self.handleHello(message, link);
      }),
      .reply = whileAlive([](NodeWiring& self, const std::shared_ptr<PeerLink>& link,
                             CommandType type, std::optional<std::string> payload) {
        self.reply(link, type, std::move(payload));
      }),
      .relayAssign = whileAlive([](NodeWiring& self, const CommandMessage& message) {
        self.handleRelayAssign(message);
      }),
      .relayDegrade = whileAlive([](NodeWiring& self, const CommandMessage& message) {
        self.handleRelayDegrade(message);
      }),
      .probeReportLink = [weak]() -> std::shared_ptr<PeerLink> {
        auto self = weak.lock();
        // Probe reports go to the first teacher link, or nowhere when there is none.
        if (!self || self->links_->teachers().empty()) return nullptr;
        return self->links_->teachers().front();
      },
  });
}

void NodeWiring::makeRelayControl() {
  std::weak_ptr<BroadcastMedia> media = media_;
  // The relay control gets the device ID as a value, resolved once here, while the listener asks
  // for it each time. `obeyUpstream` relies on the router made earlier in `makeControls`.
  relay_ = std::make_unique<RelayModeControl>(RelayModeControl::Services{
      .mainQueue = services_.mainQueue,
      .queues = services_.queues,
      .network = services_.network,
      .discovery = services_.discovery,
      .deviceID = deviceID(),
      .deviceName = deviceName_,
      .isRelay = launchOptions_.isRelay,
      .relayDualDisplay = launchOptions_.relayDualDisplay,
      .relayPort = launchOptions_.relayPort,
      // The relay's frames carry no timestamp of their own.
      .showFrame = [media](Bytes frame) {
        if (auto alive = media.lock()) alive->ingestFrame(std::move(frame), 0);
      },
      .obeyUpstream = [weak = weak_from_this()](const CommandMessage& message) {
        auto self = weak.lock();
        // With the wiring gone, an upstream command gets no answer.
        return self ? self->router_->fromRelayUpstream(message) : std::nullopt;
      },
      .stopAllStreams = whileAlive([](NodeWiring& self) { self.stream_->stopAll(); }),
      .log = whileAlive([](NodeWiring& self, std::string line) { self.toScreen(std::move(line)); }),
      .changed = whileAlive([](NodeWiring& self, std::string_view field) { self.changed(field); }),
  });
}

void NodeWiring::makeUpdateControl() {
  // Without an updater, no update control exists and the update steps elsewhere are skipped.
  if (!services_.updater) return;
  update_ = std::make_unique<UpdateControl>(UpdateControl::Services{
      .updater = services_.updater,
      .quitGuard = services_.quitGuard,
      .log = whileAlive([](NodeWiring& self, std::string line) { self.toScreen(std::move(line)); }),
      .changed = whileAlive([](NodeWiring& self, std::string_view field) { self.changed(field); }),
      .terminateApplication = services_.terminateApplication,
      .arguments = services_.arguments,
  });
}

void NodeWiring::teacherReady() {
  listener_->teacherCountChanged();
  // The count is refreshed first so the screen line shows the listener's new connection count.
  toScreen("教師已連線（" + std::to_string(listener_->connectionCount()) + " 台）");
}

// An upstream this node dialled ends quietly; a teacher that connected is announced gone.
void NodeWiring::linkLost(const std::shared_ptr<PeerLink>& link, TeacherLinks::Loss loss) {
  stream_->teacherLinksChanged();
  listener_->teacherCountChanged();
  listener_->forgetRefusals(*link);
  // For example, a lost audio link that was not an explicit upstream stops here, after the
  // bookkeeping above: nothing is stopped and no line is shown.
  if (loss.wasAudioLink && !loss.wasExplicitUpstream) return;
  // A broadcast ends only when the last teacher link is gone.
  if (links_->teachers().empty() && stream_->isBroadcasting()) stream_->stopAll();
  if (!loss.wasExplicitUpstream) toScreen("教師連線已中斷");
}

void NodeWiring::reply(const std::shared_ptr<PeerLink>& link, CommandType type,
                       std::optional<std::string> payload) {
  // Each reply carries the device ID as resolved now, along with the device name.
  link->send(CommandMessage(type, deviceID(), deviceName_, std::move(payload)));
}

void NodeWiring::handle(const CommandMessage& message, const std::shared_ptr<PeerLink>& link) {
  // The command is counted as admitted before it is routed.
  listener_->commandAdmitted();
  // Before the command runs: a "streamStart" takes multicast from the link that sent it.
  const bool newTeacherSource = links_->commandAdmitted(message, *link);
  router_->fromTeacherLink(message, link);
  // After it: an audio greeting has taken the link out of the teacher links.
  if (newTeacherSource) stream_->teacherLinksChanged();
}

void NodeWiring::handleHello(const CommandMessage& message, const std::shared_ptr<PeerLink>& link) {
  // An "audio" greeting turns the link into an audio link rather than a teacher link, and it is
  // not answered with a helloAck.
  if (message.payload() == "audio") {
    links_->markAudioLink(link);
    listener_->teacherCountChanged();
    toScreen("音訊通道已建立");
    // A problem that is already known is reported at once, both on the screen and to the new audio
    // link.
    if (const auto& problem = listener_->audioProblem()) {
      toScreen(audioProblemLine(*problem));
      link->send(CommandMessage::audioUnavailableAck(deviceID(), deviceName_, *problem));
    }
    // Tried now rather than at the first chunk, so the teacher hears of a device that cannot
    // play before it has sent much sound to it.
    if (services_.audio) services_.audio->start();
    return;
  }
  const auto role = RelayMessages::declaredRole(message);
  // A greeting with no declared role is shown with a fixed label in place of the role text.
  toScreen("收到握手（" + (role ? std::string(roleText(*role)) : std::string("教師")) + "）");
  link->send(CommandMessage::helloAck(PeerNodeRole::student, deviceID(), deviceName_));
}

std::string NodeWiring::audioProblemLine(const std::string& problem) {
  return "⚠️ 音訊播放失敗，教師端的聲音無法在本機播放: " + problem;
}

void NodeWiring::audioProblemChanged(const std::optional<std::string>& problem) {
  // Nothing happens when the listener's `setAudioProblem` returns false or when the problem was
  // cleared; otherwise the line is shown and every audio link is told.
  if (!listener_->setAudioProblem(problem) || !problem) return;
  toScreen(audioProblemLine(*problem));
  for (const auto& link : links_->audioLinks()) {
    link->send(CommandMessage::audioUnavailableAck(deviceID(), deviceName_, *problem));
  }
}

void NodeWiring::handleRelayAssign(const CommandMessage& message) {
  // A relay passes the order to its engine, while an ordinary student reads the targets itself.
  if (relay_->isRelayMode()) {
    relay_->engine().handleAssignCommand(message);
    return;
  }
  const auto assignment = CommandMessage::decodeJSONPayload<RelayAssignPayload>(message.payload());
  if (!assignment) return;
  for (const auto& target : assignment->targets) {
    // The first target with both host and port is dialled as the upstream. A bad payload, or no
    // complete target, leaves the links as they are.
    if (target.host && target.port) {
      links_->connectToExplicitUpstream(*target.host, *target.port);
      return;
    }
  }
}

void NodeWiring::handleRelayDegrade(const CommandMessage& message) {
  if (relay_->isRelayMode()) {
    relay_->engine().handleDegradeCommand(message);
    return;
  }
  const auto degrade = RelayDegradePayload::decode(message.payload());
  // An undecodable payload is ignored; otherwise the stream control moves to the target tier.
  if (!degrade) return;
  stream_->degradedTo(degrade->targetTier);
}

}  // namespace orvessa

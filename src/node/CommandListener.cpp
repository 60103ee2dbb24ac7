#include "node/CommandListener.h"


#include "control/ClassroomAuth.h"
#include "control/ClassroomContext.h"
#include "control/DiagLog.h"
#include "guard/KioskConfig.h"
#include "guard/KioskModeController.h"
#include "guard/QuitGuard.h"
#include "multicast/MulticastProbeStats.h"
#include "multicast/MulticastReceiver.h"
#include "multicast/MulticastTransport.h"
#include "net/PeerAdvertiser.h"
#include "net/PeerNetwork.h"
#include "net/PeerTransport.h"
#include "node/BroadcastMedia.h"
#include "node/CommandRouter.h"
#include "node/DeviceIdentity.h"
#include "node/LocalBroadcastMedia.h"
#include "node/ProbeControl.h"
#include "node/RelayModeControl.h"
#include "node/StreamControl.h"
#include "node/TeacherLinks.h"
#include "node/UpdateControl.h"
#include "packets/RawAudioPacket.h"
#include "packets/RelayFramePacket.h"
#include "playback/BroadcastAudioPlayer.h"
#include "playback/StudentVideoPipeline.h"
#include "presentation/BroadcastFrameDelivery.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayDegradePayload.h"
#include "relay/RelayEngine.h"
#include "relay/RelayMessages.h"
#include "system/SystemActions.h"

namespace orvessa {
std::shared_ptr<CommandListener> CommandListener::start(Services services) {
  auto listener = std::make_shared<CommandListener>(PrivateTag{}, std::move(services));
  listener->startUp();
  return listener;
}

CommandListener::CommandListener(PrivateTag, Services services) : services_(std::move(services)) {}

CommandListener::~CommandListener() {
  update_.reset();
  relay_.reset();
  router_.reset();
  probe_.reset();
  stream_.reset();
  if (advertiser_) advertiser_->stop();
  links_.reset();
}

bool CommandListener::isBroadcasting() const { return stream_ && stream_->isBroadcasting(); }

StreamTier CommandListener::activeStreamTier() const {
  return stream_ ? stream_->activeStreamTier() : StreamTier::primary;
}

int CommandListener::connectionCount() const {
  if (isRelayMode()) return relay_->hasUpstreamConnection() ? 1 : 0;
  return connectionCount_;
}

bool CommandListener::isRelayMode() const { return relay_ && relay_->isRelayMode(); }
bool CommandListener::isRelayDualDisplay() const { return relay_ && relay_->isRelayDualDisplay(); }
const RelayStatus& CommandListener::relayStatus() const { return relay_->status(); }

std::string CommandListener::deviceID() const {
  return DeviceIdentity::resolveDeviceID(launchOptions_.studentName, *services_.preferences);
}

void CommandListener::changed(std::string_view field) {
  if (onChange) onChange(field);
}

void CommandListener::appendLog(std::string text) {
  log_.append(std::move(text));
  changed("log");
}

void CommandListener::clearLog() {
  log_.clear();
  changed("log");
}

void CommandListener::wiFiChanged(const std::string& name) {
  currentWiFiName_ = name;
  if (services_.localIP) localIP_ = services_.localIP();
  changed("currentWiFiName");
  changed("localIP");
}

void CommandListener::startUp() {
  currentWiFiName_ = services_.currentWiFiName ? services_.currentWiFiName() : "Wi-Fi";
  localIP_ = services_.localIP ? services_.localIP() : "127.0.0.1";
  listeningPort_ = PeerTransport::defaultPort;
  media_ = services_.media ? services_.media
                           : std::make_shared<LocalBroadcastMedia>(services_.videoPipeline,
                                                                   services_.audio);
  makeLinks();
  makeControls();

  launchOptions_ = StudentLaunchOptions::fromCommandLine(services_.arguments);
  for (const auto& warning : ClassroomAuth::weaknessWarnings(*ClassroomContext::current())) {
    DiagLog::log(warning);
    appendLog(warning);
  }
  deviceName_ = DeviceIdentity::deviceName(launchOptions_.studentName, services_.hostName);
  customPort_ = launchOptions_.port;
  listeningPort_ = launchOptions_.port;
  makeRelayControl();

  std::weak_ptr<CommandListener> weak = weak_from_this();
  services_.kiosk->onLockStateChanged = [weak](bool locked) {
    if (auto self = weak.lock()) {
      self->isLocked_ = locked;
      self->changed("isLocked");
    }
  };
  services_.kiosk->onLog = [weak](const std::string& line) {
    if (auto self = weak.lock()) self->appendLog(line);
  };

  auto mainQueue = services_.mainQueue;
  media_->setEvents(BroadcastMedia::Events{
      .firstFrameArrived =
          [weak, mainQueue] {
            mainQueue->post([weak] {
              if (auto self = weak.lock()) self->stream_->firstFrameArrived();
            });
          },
      .keyframeNeeded =
          [weak, mainQueue] {
            mainQueue->post([weak] {
              if (auto self = weak.lock()) self->stream_->keyframeNeeded();
            });
          },
  });

  // A sound device that cannot play is told to the screen and to the teacher's audio links, not
  // only to the diagnostic log.
  if (services_.audio) {
    services_.audio->onDeviceProblemChanged = [weak, mainQueue](
                                                  const std::optional<std::string>& problem) {
      mainQueue->post([weak, problem] {
        if (auto self = weak.lock()) self->audioProblemChanged(problem);
      });
    };
  }

  if (launchOptions_.isRelay) relay_->startEngine(launchOptions_.port);

  startService();

  if (launchOptions_.isRelay) {
    startRelayLinks();
  } else if (launchOptions_.upstreamEndpoint) {
    connectToExplicitUpstream(launchOptions_.upstreamEndpoint->host,
                              launchOptions_.upstreamEndpoint->port);
  }
  startUpdates();
}

void CommandListener::startUpdates() {
  if (!services_.updater) return;
  std::weak_ptr<CommandListener> weak = weak_from_this();
  update_ = std::make_unique<UpdateControl>(UpdateControl::Services{
      .updater = services_.updater,
      .quitGuard = services_.quitGuard,
      .log = [weak](std::string line) {
        if (auto self = weak.lock()) self->appendLog(std::move(line));
      },
      .changed = [weak](std::string_view field) {
        if (auto self = weak.lock()) self->changed(field);
      },
      .terminateApplication = services_.terminateApplication,
      .arguments = services_.arguments,
  });
  update_->startAutomaticCheck();
}

void CommandListener::checkForUpdatesManually() {
  if (update_) update_->checkForUpdatesManually();
}

void CommandListener::startInPlaceUpdate() {
  if (update_) update_->startInPlaceUpdate();
}

void CommandListener::restartAndApplyUpdate() {
  if (update_) update_->restartAndApplyUpdate();
}

// A relay launch dials its fixed students and its fixed upstream through the engine.
void CommandListener::startRelayLinks() {
  relay_->startSecondaryRelayAdvertiserIfNeeded(listeningPort_);
  for (const auto& downstream : launchOptions_.downstreamEndpoints) {
    relay_->engine().connectDownstream(downstream.host, downstream.port);
  }
  if (const auto& upstream = launchOptions_.upstreamEndpoint) {
    relay_->engine().connectUpstream(upstream->host, upstream->port);
  }
}

void CommandListener::makeRelayControl() {
  std::weak_ptr<CommandListener> weak = weak_from_this();
  std::weak_ptr<BroadcastMedia> media = media_;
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
      .obeyUpstream =
          [weak](const CommandMessage& message) {
            if (auto self = weak.lock()) self->router_->fromRelayUpstream(message);
          },
      .stopAllStreams = [weak] { if (auto self = weak.lock()) self->stream_->stopAll(); },
      .log =
          [weak](std::string line) {
            if (auto self = weak.lock()) self->appendLog(std::move(line));
          },
      .changed =
          [weak](std::string_view field) {
            if (auto self = weak.lock()) self->changed(field);
          },
  });
}

void CommandListener::setRelayDualDisplay(bool enabled) { relay_->setRelayDualDisplay(enabled); }

void CommandListener::setRelayMode(bool enabled, std::optional<bool> dualDisplay) {
  if (dualDisplay) setRelayDualDisplay(*dualDisplay);
  if (enabled == relay_->isRelayMode()) return;
  if (enabled) {
    enterRelayMode();
  } else {
    leaveRelayMode();
  }
}

void CommandListener::enterRelayMode() {
  dropStudentLinks();
  if (!relay_->isRelayDualDisplay()) stream_->stopAll();
  std::uint16_t port = customPort_.value_or(PeerTransport::defaultPort);
  if (auto actual = advertiser_ ? advertiser_->actualPort() : std::nullopt) port = *actual;
  listeningPort_ = port;
  changed("listeningPort");
  relay_->enter(port);
  if (advertiser_) advertiser_->updateRole(PeerNodeRole::relay, deviceID());
  relay_->startSecondaryRelayAdvertiserIfNeeded(listeningPort_);
  relay_->refreshRelayPublishedState(std::nullopt);
  appendLog("已切換為中繼節點模式（port=" + std::to_string(port) + "）");
}

void CommandListener::leaveRelayMode() {
  relay_->leave();
  updateConnectionCount();
  if (advertiser_) advertiser_->updateRole(PeerNodeRole::student, deviceID());
  appendLog("已切回一般學生端模式");
}

// The teacher links of student mode end without the link-loss procedure: no disconnection line,
// no stream stop per link. Links still in their handshake go too, or they would finish it and
// turn up as student-mode teachers of a relay.
void CommandListener::dropStudentLinks() {
  links_->dropAll();
  updateConnectionCount();
  linksWithRefusals_.clear();
  if (refusedCommandWarning_) {
    refusedCommandWarning_.reset();
    changed("refusedCommandWarning");
  }
  stream_->teacherLinksChanged();
}

void CommandListener::makeControls() {
  std::weak_ptr<CommandListener> weak = weak_from_this();
  auto toScreen = [weak](std::string line) {
    if (auto self = weak.lock()) self->appendLog(std::move(line));
  };
  std::weak_ptr<BroadcastAudioPlayer> audio = services_.audio;
  std::weak_ptr<BroadcastFrameDelivery> frameDelivery = services_.frameDelivery;
  std::weak_ptr<BroadcastMedia> media = media_;
  stream_ = std::make_unique<StreamControl>(StreamControl::Services{
      .startUnicastVideo = [media] { if (auto alive = media.lock()) alive->startUnicastVideo(); },
      .startMulticastVideo = [media] { if (auto alive = media.lock()) alive->startMulticastVideo(); },
      .acceptMulticastVideoFrom =
          [media](MulticastAdmission admission) {
            if (auto alive = media.lock()) alive->acceptMulticastVideoFrom(std::move(admission));
          },
      .videoSenderCensus = [media] {
        auto alive = media.lock();
        return alive ? alive->takeMulticastVideoSenderCensus() : MulticastSenderCensus{};
      },
      .stopVideo = [media] { if (auto alive = media.lock()) alive->stopVideo(); },
      .startAudio = [audio] { if (auto alive = audio.lock()) alive->start(); },
      .stopAudio = [audio] { if (auto alive = audio.lock()) alive->stop(); },
      .playMulticastAudio =
          [media](Bytes message) {
            auto alive = media.lock();
            if (!alive) return;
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
      .changed = [weak](std::string_view field) { if (auto self = weak.lock()) self->changed(field); },
      .teacherLinks = [weak] {
        auto self = weak.lock();
        return self ? self->links_->teachers() : std::vector<std::shared_ptr<PeerLink>>{};
      },
      .teacherSources = [weak] {
        auto self = weak.lock();
        return self ? self->links_->sourceAddresses() : std::vector<std::uint32_t>{};
      },
      .sendKeyframeRequest =
          [weak](const std::shared_ptr<PeerLink>& link) {
            if (auto self = weak.lock()) self->reply(link, CommandType::requestKeyframe, std::nullopt);
          },
      .classroomKey = []() -> std::optional<ClassroomAuth::Key> {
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
      .sendReport =
          [weak](const std::shared_ptr<PeerLink>& link, std::string report) {
            if (auto self = weak.lock()) {
              self->reply(link, CommandType::multicastProbeReport, std::move(report));
            }
          },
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
          [weak] {
            if (auto self = weak.lock()) self->services_.terminateApplication();
          },
      .greet =
          [weak](const CommandMessage& message, const std::shared_ptr<PeerLink>& link) {
            if (auto self = weak.lock()) self->handleHello(message, link);
          },
      .reply =
          [weak](const std::shared_ptr<PeerLink>& link, CommandType type,
                 std::optional<std::string> payload) {
            if (auto self = weak.lock()) self->reply(link, type, std::move(payload));
          },
      .relayAssign =
          [weak](const CommandMessage& message) {
            if (auto self = weak.lock()) self->handleRelayAssign(message);
          },
      .relayDegrade =
          [weak](const CommandMessage& message) {
            if (auto self = weak.lock()) self->handleRelayDegrade(message);
          },
      .probeReportLink = [weak]() -> std::shared_ptr<PeerLink> {
        auto self = weak.lock();
        if (!self || self->links_->teachers().empty()) return nullptr;
        return self->links_->teachers().front();
      },
  });
}

void CommandListener::startService() {
  const PeerNodeRole role = isRelayMode() ? PeerNodeRole::relay : PeerNodeRole::student;
  auto advertiser = services_.network->advertiser(deviceName_, customPort_, role, deviceID(),
                                                  services_.discovery);
  std::weak_ptr<CommandListener> weak = weak_from_this();
  auto mainQueue = services_.mainQueue;
  const auto error = advertiser->start([weak, mainQueue](AcceptedConnection connection) {
    // Move-only: carried to the main queue in a shared box. Dropped unopened, it closes.
    auto box = std::make_shared<AcceptedConnection>(std::move(connection));
    mainQueue->post([weak, box] {
      if (auto self = weak.lock()) self->acceptPeerConnection(std::move(*box));
    });
  });
  if (error) {
    appendLog("公布服務啟動失敗: " + *error);
    return;
  }
  advertiser_ = std::move(advertiser);
  appendLog("正在監聽 " + std::string(PeerTransport::serviceType) + "（role=" +
            std::string(roleText(role)) + "）");
  if (auto port = advertiser_->actualPort()) {
    listeningPort_ = *port;
    changed("listeningPort");
    relay_->engine().setListenPort(*port);
  }
}

void CommandListener::acceptPeerConnection(AcceptedConnection connection) {
  // The relay engine greets and classifies its own links, and caps its own idle ones.
  if (isRelayMode()) {
    relay_->engine().acceptConnection(std::move(connection));
    return;
  }
  links_->admit(std::move(connection));
}

void CommandListener::acceptPeerLink(std::shared_ptr<PeerLink> link,
                                     std::optional<std::uint32_t> peerAddress) {
  if (isRelayMode()) {
    relay_->engine().acceptPeer(std::move(link), peerAddress);
    return;
  }
  links_->adopt(std::move(link), peerAddress);
}

void CommandListener::connectToExplicitUpstream(const std::string& host, std::uint16_t port) {
  links_->connectToExplicitUpstream(host, port);
}

void CommandListener::makeLinks() {
  std::weak_ptr<CommandListener> weakSelf = weak_from_this();
  PeerLink::Callbacks media;
  // Media goes straight from the link's callback queue to where the broadcast is shown.
  std::weak_ptr<BroadcastMedia> output = media_;
  media.onFrame = [output](Bytes frame) {
    if (auto alive = output.lock()) alive->ingestFrame(std::move(frame), 0);
  };
  auto mainQueue = services_.mainQueue;
  media.onFZT2 = [output, weakSelf, mainQueue](Bytes message) {
    auto packet = RelayFramePacket::unpack(message);
    if (!packet) return;
    if (auto alive = output.lock()) {
      alive->ingestFrame(std::move(packet->innerFZHV), packet->timestampUs);
    }
    mainQueue->post([weakSelf, tier = packet->tier] {
      if (auto self = weakSelf.lock()) self->stream_->receivedTieredFrame(tier);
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
      .hello = [weakSelf] {
        auto self = weakSelf.lock();
        return self ? CommandMessage::hello(PeerNodeRole::student, self->deviceID(),
                                            self->deviceName_)
                    : CommandMessage::hello(PeerNodeRole::student, "", "");
      },
      .media = std::move(media),
      .onCommand =
          [weakSelf](const CommandMessage& message, const std::shared_ptr<PeerLink>& link) {
            if (auto self = weakSelf.lock()) self->handle(message, link);
          },
      .onCommandRefused =
          [weakSelf](const std::shared_ptr<PeerLink>& link) {
            if (auto self = weakSelf.lock()) self->commandRefused(link);
          },
      .onTeacherReady =
          [weakSelf] {
            if (auto self = weakSelf.lock()) {
              self->updateConnectionCount();
              self->appendLog("教師已連線（" + std::to_string(self->connectionCount_) + " 台）");
            }
          },
      .onLinkLost =
          [weakSelf](const std::shared_ptr<PeerLink>& link, TeacherLinks::Loss loss) {
            if (auto self = weakSelf.lock()) self->linkLost(link, loss);
          },
      .onCountChanged =
          [weakSelf] {
            if (auto self = weakSelf.lock()) self->updateConnectionCount();
          },
      .onSourcesChanged =
          [weakSelf] {
            if (auto self = weakSelf.lock()) self->stream_->teacherLinksChanged();
          },
  });
}

void CommandListener::updateConnectionCount() {
  connectionCount_ = links_->teacherCount();
  changed("connectionCount");
}

// An upstream the listener dialled ends quietly; a teacher that connected is announced gone.
void CommandListener::linkLost(const std::shared_ptr<PeerLink>& link, TeacherLinks::Loss loss) {
  stream_->teacherLinksChanged();
  updateConnectionCount();
  forgetRefusals(link);
  if (loss.wasAudioLink && !loss.wasExplicitUpstream) return;
  if (links_->teachers().empty() && stream_->isBroadcasting()) stream_->stopAll();
  if (!loss.wasExplicitUpstream) appendLog("教師連線已中斷");
}

void CommandListener::reply(const std::shared_ptr<PeerLink>& link, CommandType type,
                            std::optional<std::string> payload) {
  link->send(CommandMessage(type, deviceID(), deviceName_, std::move(payload)));
}

void CommandListener::handle(const CommandMessage& message,
                             const std::shared_ptr<PeerLink>& link) {
  // A command got through the gate: whatever was refused before, a teacher is heard now.
  if (refusedCommandWarning_) {
    refusedCommandWarning_.reset();
    changed("refusedCommandWarning");
  }
  // Before the command runs: a "streamStart" takes multicast from the link that sent it.
  const bool newTeacherSource = links_->commandAdmitted(message, *link);
  router_->fromTeacherLink(message, link);
  // After it: an audio greeting has taken the link out of the teacher links.
  if (newTeacherSource) stream_->teacherLinksChanged();
}

void CommandListener::handleHello(const CommandMessage& message,
                                  const std::shared_ptr<PeerLink>& link) {
  if (message.payload() == "audio") {
    links_->markAudioLink(link);
    updateConnectionCount();
    appendLog("音訊通道已建立");
    if (audioProblem_) {
      appendLog(audioProblemLine(*audioProblem_));
      link->send(CommandMessage::audioUnavailableAck(deviceID(), deviceName_, *audioProblem_));
    }
    // Tried now rather than at the first chunk, so the teacher hears of a device that cannot
    // play before it has sent much sound to it.
    if (services_.audio) services_.audio->start();
    return;
  }
  const auto role = RelayMessages::declaredRole(message);
  appendLog("收到握手（" + (role ? std::string(roleText(*role)) : std::string("教師")) + "）");
  link->send(CommandMessage::helloAck(PeerNodeRole::student, deviceID(), deviceName_));
}

std::string CommandListener::audioProblemLine(const std::string& problem) {
  return "⚠️ 音訊播放失敗，教師端的聲音無法在本機播放: " + problem;
}

void CommandListener::audioProblemChanged(const std::optional<std::string>& problem) {
  if (audioProblem_ == problem) return;
  audioProblem_ = problem;
  changed("audioProblem");
  if (!problem) return;
  appendLog(audioProblemLine(*problem));
  for (const auto& link : links_->audioLinks()) {
    link->send(CommandMessage::audioUnavailableAck(deviceID(), deviceName_, *problem));
  }
}

void CommandListener::commandRefused(const std::shared_ptr<PeerLink>& link) {
  // The gate's own line, with the peer's words, is in the diagnostic log already; the screen gets
  // one plain line per link, so a peer repeating itself cannot fill it.
  static const std::string warning =
      "⚠️ 指令驗證失敗，已拒絕：教師端須設定與本機相同的教室 PIN，兩台電腦的時間也須一致";
  if (!refusedCommandWarning_) {
    refusedCommandWarning_ = warning;
    changed("refusedCommandWarning");
  }
  if (std::find(linksWithRefusals_.begin(), linksWithRefusals_.end(), link.get()) !=
      linksWithRefusals_.end()) {
    return;
  }
  linksWithRefusals_.push_back(link.get());
  appendLog(warning);
}

void CommandListener::forgetRefusals(const std::shared_ptr<PeerLink>& link) {
  std::erase(linksWithRefusals_, link.get());
  if (refusedCommandWarning_ && links_->isEmpty()) {
    refusedCommandWarning_.reset();
    changed("refusedCommandWarning");
  }
}

void CommandListener::handleRelayAssign(const CommandMessage& message) {
  if (isRelayMode()) {
    relay_->engine().handleAssignCommand(message);
    return;
  }
  const auto assignment = CommandMessage::decodeJSONPayload<RelayAssignPayload>(message.payload());
  if (!assignment) return;
  for (const auto& target : assignment->targets) {
    if (target.host && target.port) {
      connectToExplicitUpstream(*target.host, *target.port);
      return;
    }
  }
}

void CommandListener::handleRelayDegrade(const CommandMessage& message) {
  if (isRelayMode()) {
    relay_->engine().handleDegradeCommand(message);
    return;
  }
  const auto degrade = RelayDegradePayload::decode(message.payload());
  if (!degrade) return;
  stream_->degradedTo(degrade->targetTier);
}

}  // namespace orvessa

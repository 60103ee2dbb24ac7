#include "node/CommandListener.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "control/ClassroomAuth.h"
#include "control/ClassroomContext.h"
#include "control/DiagLog.h"
#include "control/PeerText.h"
#include "control/TextTrimming.h"
#include "guard/KioskConfig.h"
#include "guard/KioskError.h"
#include "guard/KioskModeController.h"
#include "guard/QuitGuard.h"
#include "multicast/MulticastProbeStats.h"
#include "multicast/MulticastReceiver.h"
#include "multicast/MulticastTransport.h"
#include "net/PeerAdvertiser.h"
#include "net/PeerNetwork.h"
#include "net/PeerTransport.h"
#include "node/DeviceIdentity.h"
#include "node/ProbeControl.h"
#include "node/RelayModeControl.h"
#include "node/StreamControl.h"
#include "node/UpdateControl.h"
#include "packets/RawAudioPacket.h"
#include "packets/RelayFramePacket.h"
#include "playback/BroadcastAudioPlayer.h"
#include "playback/StudentVideoPipeline.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayDegradePayload.h"
#include "relay/RelayEngine.h"
#include "relay/RelayMessages.h"
#include "relay/RelayRegisterPayload.h"
#include "system/BrightnessManager.h"
#include "system/SystemActions.h"

namespace orvessa {
namespace {

// A 32-bit decimal level as the teacher writes it ("0.5", "+1", "1e-1"); none for anything
// else ("+-0.5" included), and for levels that are not finite or whose percentage has no
// integer form.
std::optional<float> brightnessLevel(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  float level = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (!std::isfinite(level)) return std::nullopt;
  const double percent = static_cast<double>(level) * 100.0;
  if (std::fabs(percent) >= 9.2e18) return std::nullopt;
  return level;
}

}  // namespace

std::shared_ptr<CommandListener> CommandListener::start(Services services) {
  auto listener = std::make_shared<CommandListener>(PrivateTag{}, std::move(services));
  listener->startUp();
  return listener;
}

CommandListener::CommandListener(PrivateTag, Services services) : services_(std::move(services)) {}

CommandListener::~CommandListener() {
  update_.reset();
  relay_.reset();
  probe_.reset();
  stream_.reset();
  if (advertiser_) advertiser_->stop();
  for (auto& link : handshakingLinks_) link->close();
  for (auto& link : connections_) link->close();
  for (auto& link : audioPeers_) link->close();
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
bool CommandListener::hasUpstreamConnection() const { return relay_->hasUpstreamConnection(); }
const std::optional<std::string>& CommandListener::upstreamTeacherName() const {
  return relay_->upstreamTeacherName();
}
int CommandListener::relayDownstreamCount() const { return relay_->relayDownstreamCount(); }
const std::vector<std::string>& CommandListener::relayDownstreamNames() const {
  return relay_->relayDownstreamNames();
}
std::uint64_t CommandListener::relayForwardedVideoCount() const {
  return relay_->relayForwardedVideoCount();
}
std::uint64_t CommandListener::relayForwardedAudioCount() const {
  return relay_->relayForwardedAudioCount();
}
int CommandListener::relayCachedIDRCount() const { return relay_->relayCachedIDRCount(); }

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

  // Decoded pictures go to the kiosk controller's frame delivery with the generation they were
  // decoded under; no audio clock is supplied.
  std::weak_ptr<KioskModeController> weakKiosk = services_.kiosk;
  services_.videoPipeline->init(
      [weakKiosk]() -> std::uint64_t {
        auto kiosk = weakKiosk.lock();
        return kiosk ? kiosk->currentDeliveryGeneration() : 0;
      },
      nullptr,
      [weakKiosk](VideoImageRef image, std::uint64_t generation) {
        if (auto kiosk = weakKiosk.lock()) kiosk->deliverDecodedCGImage(std::move(image), generation);
      });
  auto mainQueue = services_.mainQueue;
  services_.videoPipeline->onFirstFrameArrived = [weak, mainQueue] {
    mainQueue->post([weak] {
      if (auto self = weak.lock()) self->stream_->firstFrameArrived();
    });
  };
  services_.videoPipeline->onKeyframeNeeded = [weak, mainQueue] {
    mainQueue->post([weak] {
      if (auto self = weak.lock()) self->stream_->keyframeNeeded();
    });
  };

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
  std::weak_ptr<StudentVideoPipeline> pipeline = services_.videoPipeline;
  std::weak_ptr<KioskModeController> kiosk = services_.kiosk;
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
      .showFrame = [pipeline](Bytes frame) {
        if (auto alive = pipeline.lock()) alive->ingestFrame(std::move(frame), 0);
      },
      .enterKiosk = [kiosk] { if (auto alive = kiosk.lock()) alive->enterKiosk(); },
      .exitKiosk = [kiosk] { if (auto alive = kiosk.lock()) alive->exitKiosk(); },
      .setBrightness =
          [weak](const std::string& payload) {
            auto self = weak.lock();
            const auto level = brightnessLevel(payload);
            if (self && level) self->services_.systemActions.setBrightness(*level);
          },
      .startRelayedStream = [weak] { if (auto self = weak.lock()) self->stream_->startRelayed(); },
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
  std::vector<std::shared_ptr<PeerLink>> links = std::exchange(connections_, {});
  for (auto& link : std::exchange(audioPeers_, {})) links.push_back(std::move(link));
  for (auto& link : std::exchange(handshakingLinks_, {})) links.push_back(std::move(link));
  explicitUpstreamPeer_.reset();
  isAtHandshakeCap_ = false;
  updateConnectionCount();
  linksWithRefusals_.clear();
  if (refusedCommandWarning_) {
    refusedCommandWarning_.reset();
    changed("refusedCommandWarning");
  }
  for (const auto& link : links) {
    teacherSources_.linkClosed(*link);
    link->setCallbacks({});
    link->close();
  }
  stream_->teacherLinksChanged();
}

void CommandListener::makeControls() {
  std::weak_ptr<CommandListener> weak = weak_from_this();
  auto toScreen = [weak](std::string line) {
    if (auto self = weak.lock()) self->appendLog(std::move(line));
  };
  std::weak_ptr<StudentVideoPipeline> pipeline = services_.videoPipeline;
  std::weak_ptr<BroadcastAudioPlayer> audio = services_.audio;
  std::weak_ptr<KioskModeController> kiosk = services_.kiosk;
  stream_ = std::make_unique<StreamControl>(StreamControl::Services{
      .startUnicastVideo = [pipeline] { if (auto alive = pipeline.lock()) alive->startUnicast(); },
      .startMulticastVideo = [pipeline] { if (auto alive = pipeline.lock()) alive->startMulticast(); },
      .acceptMulticastVideoFrom =
          [pipeline](MulticastAdmission admission) {
            if (auto alive = pipeline.lock()) alive->acceptMulticastFrom(std::move(admission));
          },
      .videoSenderCensus = [pipeline] {
        auto alive = pipeline.lock();
        return alive ? alive->takeMulticastSenderCensus() : MulticastSenderCensus{};
      },
      .stopVideo = [pipeline] { if (auto alive = pipeline.lock()) alive->stop(); },
      .startAudio = [audio] { if (auto alive = audio.lock()) alive->start(); },
      .stopAudio = [audio] { if (auto alive = audio.lock()) alive->stop(); },
      .playMulticastAudio =
          [audio](Bytes message) {
            auto player = audio.lock();
            if (!player) return;
            if (auto packet = AirPlayAudioPacket::unpack(message)) {
              player->playAirPlay(*packet);
            } else if (auto chunk = RawAudioPacket::unpack(message)) {
              player->play(chunk->pcm, chunk->format);
            }
          },
      .clearPicture = [kiosk] { if (auto alive = kiosk.lock()) alive->clearBroadcastImage(); },
      .systemActions = services_.systemActions,
      .multicastAudio = services_.multicastAudioReceiver,
      .receiverQueue = services_.receiverQueue,
      .mainQueue = services_.mainQueue,
      .log = toScreen,
      .diagnostic = [](std::string line) { DiagLog::log(line); },
      .changed = [weak](std::string_view field) { if (auto self = weak.lock()) self->changed(field); },
      .teacherLinks = [weak] {
        auto self = weak.lock();
        return self ? self->connections_ : std::vector<std::shared_ptr<PeerLink>>{};
      },
      .teacherSources = [weak] {
        auto self = weak.lock();
        return self ? self->teacherSources_.addresses(self->connections_)
                    : std::vector<std::uint32_t>{};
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
  // Every unfinished handshake holds a socket and, with TLS, a session: a peer opening
  // thousands and never finishing them must not hold the student's memory. The oldest gives
  // way, not the newest: a real teacher's handshake finishes in milliseconds, so under a flood
  // of idle connections a teacher can still get in.
  if (handshakingLinks_.size() >= maxHandshakingLinks) {
    if (!isAtHandshakeCap_) {
      isAtHandshakeCap_ = true;
      DiagLog::log("握手未完成的連線已達 " + std::to_string(maxHandshakingLinks) +
                   " 條：關閉最早的一條，以接受新的連線");
    }
    auto oldest = std::move(handshakingLinks_.front());
    handshakingLinks_.erase(handshakingLinks_.begin());
    oldest->close();
  }
  const auto peerAddress = connection.socket.peerIPv4();
  acceptPeerLink(services_.network->acceptedLink(std::move(connection), services_.mainQueue),
                 peerAddress);
}

void CommandListener::acceptPeerLink(std::shared_ptr<PeerLink> link,
                                     std::optional<std::uint32_t> peerAddress) {
  if (isRelayMode()) {
    relay_->engine().acceptPeer(std::move(link), peerAddress);
    return;
  }
  teacherSources_.linkOpened(*link, peerAddress);
  installLinkCallbacks(link, false);
  handshakingLinks_.push_back(link);
  link->start();
  // Held by the link until its handshake has finished.
  link->send(CommandMessage::hello(PeerNodeRole::student, deviceID(), deviceName_));
}

void CommandListener::linkReady(const std::shared_ptr<PeerLink>& link) {
  // A port scan or a failed TLS attempt never gets here: only a finished handshake is a teacher.
  if (std::erase(handshakingLinks_, link) == 0) return;
  isAtHandshakeCap_ = false;
  connections_.push_back(link);
  updateConnectionCount();
  appendLog("教師已連線（" + std::to_string(connectionCount_) + " 台）");
}

void CommandListener::connectToExplicitUpstream(const std::string& host, std::uint16_t port) {
  const std::string target = host + ":" + std::to_string(port);
  if (explicitUpstreamPeer_ && !explicitUpstreamPeer_->isClosedState() &&
      explicitUpstreamTarget_ == target) {
    return;  // already linked to that upstream
  }
  // A new assignment replaces the old upstream: a peer repeating assignments must not pile up
  // links to hosts of its choosing.
  if (explicitUpstreamPeer_) {
    auto previous = std::move(explicitUpstreamPeer_);
    std::erase(connections_, previous);
    std::erase(audioPeers_, previous);
    previous->close();
  }
  auto link = services_.network->outgoingLink(host, port, services_.mainQueue);
  // Only a dotted address is known without asking a resolver on this queue.
  teacherSources_.linkOpened(*link, MulticastTransport::parseDottedIPv4(host));
  installLinkCallbacks(link, true);
  explicitUpstreamPeer_ = link;
  explicitUpstreamTarget_ = target;
  connections_.push_back(link);
  updateConnectionCount();
  link->start();
  link->send(CommandMessage::hello(PeerNodeRole::student, deviceID(), deviceName_));
}

void CommandListener::installLinkCallbacks(const std::shared_ptr<PeerLink>& link,
                                           bool isExplicitUpstream) {
  std::weak_ptr<CommandListener> weakSelf = weak_from_this();
  std::weak_ptr<PeerLink> weakLink = link;
  PeerLink::Callbacks callbacks;
  // Media goes straight from the link's callback queue to the pipeline and the player.
  std::weak_ptr<StudentVideoPipeline> pipeline = services_.videoPipeline;
  std::weak_ptr<BroadcastAudioPlayer> audio = services_.audio;
  callbacks.onFrame = [pipeline](Bytes frame) {
    if (auto alive = pipeline.lock()) alive->ingestFrame(std::move(frame), 0);
  };
  auto mainQueue = services_.mainQueue;
  callbacks.onFZT2 = [pipeline, weakSelf, mainQueue](Bytes message) {
    auto packet = RelayFramePacket::unpack(message);
    if (!packet) return;
    if (auto alive = pipeline.lock()) {
      alive->ingestFrame(std::move(packet->innerFZHV), packet->timestampUs);
    }
    mainQueue->post([weakSelf, tier = packet->tier] {
      if (auto self = weakSelf.lock()) self->stream_->receivedTieredFrame(tier);
    });
  };
  callbacks.onAirPlayAudio = [audio](AirPlayAudioPacket packet) {
    if (auto alive = audio.lock()) alive->playAirPlay(packet);
  };
  callbacks.onAudio = [audio](Bytes pcm, AudioFormatInfo format) {
    if (auto alive = audio.lock()) alive->play(pcm, format);
  };
  // Control messages and the loss already arrive on the main queue (the links' command queue).
  callbacks.onCommand = [weakSelf, weakLink](const CommandMessage& message) {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (self && link) self->handle(message, link);
  };
  callbacks.onStateChange = [weakSelf, weakLink, isExplicitUpstream](const TransportState& state) {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (!self || !link || !state.isReady()) return;
    if (!isExplicitUpstream) {
      self->linkReady(link);
    } else if (state.peerIPv4 && self->teacherSources_.linkReached(*link, *state.peerIPv4)) {
      // Dialled by host name: where the connection went is where the teacher is.
      self->stream_->teacherLinksChanged();
    }
  };
  callbacks.onCommandRefused = [weakSelf, weakLink](const std::string&) {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (self && link) self->commandRefused(link);
  };
  callbacks.onConnectionLost = [weakSelf, weakLink, isExplicitUpstream] {
    auto self = weakSelf.lock();
    auto link = weakLink.lock();
    if (!self || !link) return;
    if (isExplicitUpstream) {
      self->explicitUpstreamLost(link);
    } else {
      self->linkLost(link);
    }
  };
  link->setCallbacks(std::move(callbacks));
}

void CommandListener::updateConnectionCount() {
  connectionCount_ = static_cast<int>(connections_.size());
  changed("connectionCount");
}

void CommandListener::linkLost(const std::shared_ptr<PeerLink>& link) {
  teacherSources_.linkClosed(*link);
  if (std::erase(handshakingLinks_, link) > 0) {
    isAtHandshakeCap_ = false;
    return;  // never announced, so nothing to say
  }
  const bool wasAudioLink = std::erase(audioPeers_, link) > 0;
  const bool wasTeacher = std::erase(connections_, link) > 0;
  if (!wasAudioLink && !wasTeacher) return;  // closed to make room before its handshake ended
  stream_->teacherLinksChanged();
  updateConnectionCount();
  forgetRefusals(link);
  if (wasAudioLink) return;
  if (connections_.empty() && stream_->isBroadcasting()) stream_->stopAll();
  appendLog("教師連線已中斷");
}

void CommandListener::explicitUpstreamLost(const std::shared_ptr<PeerLink>& link) {
  std::erase(audioPeers_, link);
  std::erase(connections_, link);
  teacherSources_.linkClosed(*link);
  stream_->teacherLinksChanged();
  if (explicitUpstreamPeer_ == link) explicitUpstreamPeer_.reset();
  updateConnectionCount();
  forgetRefusals(link);
  if (connections_.empty() && stream_->isBroadcasting()) stream_->stopAll();
}

void CommandListener::reply(const std::shared_ptr<PeerLink>& link, CommandType type,
                            std::optional<std::string> payload) {
  link->send(CommandMessage(type, deviceID(), deviceName_, std::move(payload)));
}

void CommandListener::handle(const CommandMessage& message,
                             const std::shared_ptr<PeerLink>& link) {
  const auto& payload = message.payload();
  // A command got through the gate: whatever was refused before, a teacher is heard now.
  if (refusedCommandWarning_) {
    refusedCommandWarning_.reset();
    changed("refusedCommandWarning");
  }
  // Before the command runs: a "streamStart" takes multicast from the link that sent it.
  bool newTeacherSource = teacherSources_.commandAdmitted(*link);
  if (message.type() == CommandType::hello || message.type() == CommandType::relayRegister) {
    newTeacherSource = takeNamedSources(message, *link) || newTeacherSource;
  }
  switch (message.type()) {
    case CommandType::hello:
      handleHello(message, link);
      break;
    case CommandType::lock:
      appendLog("收到鎖定指令");
      services_.kiosk->enterKiosk();
      break;
    case CommandType::unlock:
      appendLog("收到解鎖指令");
      services_.kiosk->exitKiosk();
      break;
    case CommandType::shutdown:
      appendLog("收到關機指令");
      handleShutdownOrRestart(PowerAction::shutdown);
      break;
    case CommandType::restart:
      appendLog("收到重新啟動指令");
      handleShutdownOrRestart(PowerAction::restart);
      break;
    case CommandType::launchApp:
      if (payload) services_.systemActions.launchApplication(*payload);
      break;
    case CommandType::deleteAllFiles: {
      appendLog("收到清空文件指令（Documents + Downloads）");
      // The report may come later (from the session's agent): the link may be gone by then.
      std::weak_ptr<CommandListener> weakSelf = weak_from_this();
      std::weak_ptr<PeerLink> weakLink = link;
      services_.systemActions.wipeUserFolders([weakSelf, weakLink](std::string result) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->appendLog(result);
        if (auto alive = weakLink.lock()) {
          self->reply(alive, CommandType::wipeResult, std::move(result));
        }
      });
      break;
    }
    case CommandType::setAdminPassword:
      if (payload) handleSetAdminPassword(*payload);
      break;
    case CommandType::setBrightness:
      if (payload) handleSetBrightness(*payload);
      break;
    case CommandType::switchDisplay:
      if (payload) appendLog("收到切換顯示器通知：" + PeerText::forLog(*payload));
      break;
    case CommandType::relayAssign:
      if (isRelayMode()) {
        relay_->engine().handleAssignCommand(message);
      } else {
        handleRelayAssign(message);
      }
      break;
    case CommandType::relayDegrade:
      if (isRelayMode()) {
        relay_->engine().handleDegradeCommand(message);
      } else {
        handleRelayDegrade(message);
      }
      break;
    case CommandType::streamStart:
      stream_->start(payload);
      break;
    case CommandType::streamStop:
      stream_->stopAll();
      break;
    case CommandType::multicastProbeStart:
      probe_->start(connections_.empty() ? nullptr : connections_.front());
      break;
    case CommandType::multicastProbeStop:
      probe_->stop();
      break;
    case CommandType::ping:
      reply(link, CommandType::pong, payload);
      break;
    default:
      // helloAck, wipeResult, streamFrame, requestKeyframe, relayRegister, relayTelemetry,
      // multicastProbeReport and pong need nothing from a student.
      break;
  }
  // After it: an audio greeting has taken the link out of the teacher links.
  if (newTeacherSource) stream_->teacherLinksChanged();
}

bool CommandListener::takeNamedSources(const CommandMessage& message, const PeerLink& link) {
  // Only a greeting or registration written as an object says anything of the sender's
  // multicast; a bare role word leaves what the link named before.
  const auto& payload = message.payload();
  if (!payload) return false;
  const auto registration =
      RelayRegisterPayload::fromJSONText(TextTrimming::trimmedWhitespaceAndNewlines(*payload));
  if (!registration) return false;
  return teacherSources_.linkNamed(link, registration->multicastSources);
}

void CommandListener::handleHello(const CommandMessage& message,
                                  const std::shared_ptr<PeerLink>& link) {
  if (message.payload() == "audio") {
    std::erase(connections_, link);
    updateConnectionCount();
    if (std::find(audioPeers_.begin(), audioPeers_.end(), link) == audioPeers_.end()) {
      audioPeers_.push_back(link);
    }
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
  for (const auto& link : audioPeers_) {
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
  if (refusedCommandWarning_ && connections_.empty() && audioPeers_.empty()) {
    refusedCommandWarning_.reset();
    changed("refusedCommandWarning");
  }
}

void CommandListener::handleShutdownOrRestart(PowerAction action) {
  services_.quitGuard.authorizeQuit();
  services_.kiosk->exitKiosk();
  services_.systemActions.runPowerAction(action);
  std::weak_ptr<CommandListener> weak = weak_from_this();
  services_.mainQueue->postAfter(terminateDelay, [weak] {
    if (auto self = weak.lock()) self->services_.terminateApplication();
  });
}

void CommandListener::handleSetAdminPassword(const std::string& password) {
  try {
    services_.kioskConfig.setAdminPasswordFromTeacher(password);
    appendLog("已接收教師端下發的管理員密碼");
  } catch (const KioskError& error) {
    appendLog(error.description());
  }
}

void CommandListener::handleSetBrightness(const std::string& payload) {
  const auto level = brightnessLevel(payload);
  if (!level) return;
  services_.systemActions.setBrightness(*level);
  appendLog("收到亮度指令：" + std::to_string(BrightnessManager::percent(*level)) + "%");
}

void CommandListener::handleRelayAssign(const CommandMessage& message) {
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
  const auto degrade = RelayDegradePayload::decode(message.payload());
  if (!degrade) return;
  stream_->degradedTo(degrade->targetTier);
}

}  // namespace orvessa

/*
 * Runs the node's advertised listener and keeps the fields its window shows. Accepted connections
 * hop to the main queue through `alive_`, a shared pointer to this object that dies with it. There
 * they go to the relay engine in relay mode and to the teacher links otherwise. Each setter names
 * the changed field through `onChange`. `state()` gathers these fields with values read live from
 * the stream, relay and update parts. Entering relay mode drops the student links and
 * re-advertises with the relay role on the same port; leaving recounts the teachers and restores
 * the student role.
 */
#include "node/CommandListener.h"

#include <algorithm>

#include "net/PeerAdvertiser.h"
#include "net/PeerNetwork.h"
#include "net/PeerTransport.h"
#include "node/RelayModeControl.h"
#include "node/StreamControl.h"
#include "node/TeacherLinks.h"
#include "node/UpdateControl.h"
#include "relay/RelayEngine.h"

namespace orvessa {

CommandListener::CommandListener(Parts parts)
    : parts_(std::move(parts)),
      currentWiFiName_(parts_.currentWiFiName ? parts_.currentWiFiName() : "Wi-Fi"),
      localIP_(parts_.localIP ? parts_.localIP() : "127.0.0.1"),
      listeningPort_(parts_.launchPort) {}

CommandListener::~CommandListener() {
  // Connection tasks already posted still run, but `alive_` dies with this object, so they reach
  // nothing.
  if (advertiser_) advertiser_->stop();
}

NodeState CommandListener::state() const {
  NodeState state;
  state.deviceName = parts_.deviceName;
  state.deviceID = parts_.deviceID();
  state.isLocked = isLocked_;
  state.isBroadcasting = isBroadcasting();
  state.connectionCount = connectionCount();
  state.audioProblem = audioProblem_;
  state.refusedCommandWarning = refusedCommandWarning_;
  state.currentWiFiName = currentWiFiName_;
  state.localIP = localIP_;
  state.isRelayMode = isRelayMode();
  state.isRelayDualDisplay = isRelayDualDisplay();
  state.relay = relayStatus();
  state.activeStreamTier = parts_.stream.activeStreamTier();
  state.listeningPort = listeningPort_;
  if (const UpdateControl* update = parts_.update) {
    state.canCheckUpdate = update->canCheck();
    state.isCheckingUpdate = update->isCheckingUpdate();
    state.updateCheckStatusText = update->updateCheckStatusText();
    state.isDownloadingUpdate = update->isDownloadingUpdate();
    state.updateDownloadProgress = update->updateDownloadProgress();
    // The URL field is filled only while an update is staged.
    if (const auto& staged = update->stagedUpdateAppURL()) {
      state.stagedUpdateAppURL = staged->string();
    }
    state.updateAvailable = update->updateAvailable();
  }
  return state;
}

bool CommandListener::isBroadcasting() const { return parts_.stream.isBroadcasting(); }

int CommandListener::connectionCount() const {
  // In relay mode the count is 0 or 1 from the upstream, and `connectionCount_` is ignored.
  if (isRelayMode()) return parts_.relay.hasUpstreamConnection() ? 1 : 0;
  return connectionCount_;
}

bool CommandListener::isRelayMode() const { return parts_.relay.isRelayMode(); }
bool CommandListener::isRelayDualDisplay() const { return parts_.relay.isRelayDualDisplay(); }
const RelayStatus& CommandListener::relayStatus() const { return parts_.relay.status(); }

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
  // Both fields are announced even when neither value changed.
  currentWiFiName_ = name;
  if (parts_.localIP) localIP_ = parts_.localIP();
  changed("currentWiFiName");
  changed("localIP");
}

void CommandListener::setLocked(bool locked) {
  isLocked_ = locked;
  changed("isLocked");
}

bool CommandListener::setAudioProblem(const std::optional<std::string>& problem) {
  // An unchanged problem returns false without announcing, so a repeated device error notifies
  // once.
  if (audioProblem_ == problem) return false;
  audioProblem_ = problem;
  changed("audioProblem");
  return true;
}

void CommandListener::teacherCountChanged() {
  connectionCount_ = parts_.links.teacherCount();
  changed("connectionCount");
}

void CommandListener::commandRefused(const PeerLink& link) {
  // The gate's own line, with the peer's words, is in the diagnostic log already; the screen gets
  // one plain line per link, so a peer repeating itself cannot fill it.
  static const std::string warning =
      "⚠️ 指令驗證失敗，已拒絕：教師端須設定與本機相同的教室 PIN，兩台電腦的時間也須一致";
  // The warning is set once. Later refusals only add a log line, and only for a link not yet
  // recorded.
  if (!refusedCommandWarning_) {
    refusedCommandWarning_ = warning;
    changed("refusedCommandWarning");
  }
  // Links are compared by pointer: three refusals from link A and one from link B add two log
  // lines in all.
  if (std::find(linksWithRefusals_.begin(), linksWithRefusals_.end(), &link) !=
      linksWithRefusals_.end()) {
    return;
  }
  linksWithRefusals_.push_back(&link);
  appendLog(warning);
}

void CommandListener::commandAdmitted() { clearRefusedCommandWarning(); }

void CommandListener::forgetRefusals(const PeerLink& link) {
  std::erase(linksWithRefusals_, &link);
  // The warning stays while any teacher link remains, even a link that was never refused.
  if (parts_.links.isEmpty()) clearRefusedCommandWarning();
}

void CommandListener::clearRefusedCommandWarning() {
  // The field is announced only when a warning was actually showing.
  if (!refusedCommandWarning_) return;
  refusedCommandWarning_.reset();
  changed("refusedCommandWarning");
}

void CommandListener::startService() {
  // The advertised role follows the mode at the time the service starts.
  const PeerNodeRole role = isRelayMode() ? PeerNodeRole::relay : PeerNodeRole::student;
  auto advertiser = parts_.network->advertiser(parts_.deviceName, parts_.launchPort, role,
                                               parts_.deviceID(), parts_.discovery);
  // The accept callback may run off the main queue and after the listener is gone, so it captures
  // only a weak handle and the queue.
  std::weak_ptr<CommandListener*> alive = alive_;
  auto mainQueue = parts_.mainQueue;
  const auto error = advertiser->start([alive, mainQueue](AcceptedConnection connection) {
    // Move-only: carried to the main queue in a shared box. Dropped unopened, it closes.
    auto box = std::make_shared<AcceptedConnection>(std::move(connection));
    mainQueue->post([alive, box] {
      if (auto self = alive.lock()) (*self)->acceptPeerConnection(std::move(*box));
    });
  });
  // On failure `advertiser_` stays null, so later role updates are skipped and `listeningPort_`
  // keeps the launch port.
  if (error) {
    appendLog("公布服務啟動失敗: " + *error);
    return;
  }
  advertiser_ = std::move(advertiser);
  appendLog("正在監聽 " + std::string(PeerTransport::serviceType) + "（role=" +
            std::string(roleText(role)) + "）");
  // With launch port 0 the system picks the port. The port actually taken replaces 0 and is given
  // to the relay engine.
  if (auto port = advertiser_->actualPort()) {
    listeningPort_ = *port;
    changed("listeningPort");
    parts_.relay.engine().setListenPort(*port);
  }
}

void CommandListener::acceptPeerConnection(AcceptedConnection connection) {
  // The relay engine greets and classifies its own links, and caps its own idle ones.
  if (isRelayMode()) {
    parts_.relay.engine().acceptConnection(std::move(connection));
    return;
  }
  parts_.links.admit(std::move(connection));
}

void CommandListener::acceptPeerLink(std::shared_ptr<PeerLink> link,
                                     std::optional<std::uint32_t> peerAddress) {
  if (isRelayMode()) {
    parts_.relay.engine().acceptPeer(std::move(link), peerAddress);
    return;
  }
  parts_.links.adopt(std::move(link), peerAddress);
}

void CommandListener::setRelayDualDisplay(bool enabled) {
  parts_.relay.setRelayDualDisplay(enabled);
}

void CommandListener::setRelayMode(bool enabled, std::optional<bool> dualDisplay) {
  // The dual-display setting is applied even when the mode stays the same.
  if (dualDisplay) setRelayDualDisplay(*dualDisplay);
  if (enabled == parts_.relay.isRelayMode()) return;
  if (enabled) {
    enterRelayMode();
  } else {
    leaveRelayMode();
  }
}

void CommandListener::enterRelayMode() {
  dropStudentLinks();
  // Without dual display a relay shows nothing itself, so the stream stops; with it, the stream
  // keeps running.
  if (!parts_.relay.isRelayDualDisplay()) parts_.stream.stopAll();
  std::uint16_t port = parts_.launchPort;
  // For example, with launch port 0 and the advertiser bound to 52000, the relay enters on 52000.
  if (auto actual = advertiser_ ? advertiser_->actualPort() : std::nullopt) port = *actual;
  listeningPort_ = port;
  changed("listeningPort");
  parts_.relay.enter(port);
  // Only the advertised role changes; the advertiser keeps its port.
  if (advertiser_) advertiser_->updateRole(PeerNodeRole::relay, parts_.deviceID());
  parts_.relay.startSecondaryRelayAdvertiserIfNeeded(listeningPort_);
  parts_.relay.refreshRelayPublishedState(std::nullopt);
  appendLog("已切換為中繼節點模式（port=" + std::to_string(port) + "）");
}

void CommandListener::leaveRelayMode() {
  parts_.relay.leave();
  // `connectionCount()` reads `connectionCount_` again once relay mode ends, so the count is taken
  // afresh from the teacher links here.
  teacherCountChanged();
  if (advertiser_) advertiser_->updateRole(PeerNodeRole::student, parts_.deviceID());
  appendLog("已切回一般學生端模式");
}

// The teacher links of student mode end without the link-loss procedure: no disconnection line,
// no stream stop per link. Links still in their handshake go too, or they would finish it and
// turn up as student-mode teachers of a relay.
void CommandListener::dropStudentLinks() {
  parts_.links.dropAll();
  teacherCountChanged();
  // The dropped links are gone, so their records and the warning go with them, and the stream is
  // told its teacher set changed.
  linksWithRefusals_.clear();
  clearRefusedCommandWarning();
  parts_.stream.teacherLinksChanged();
}

}  // namespace orvessa

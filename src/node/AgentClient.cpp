/*
 * Keeps one client-mode link to the service's local socket at a time, and reconnects after
 * retryInterval on the main queue whenever a link is lost while running. Each connect increments
 * attempt_ and tags the link's callbacks with it, so reports from a link replaced by stop or a
 * later connect are ignored. The first ready state marks the client connected, control messages
 * are decoded and routed to the handler for their kind, and a loss chooses which status line, if
 * any, to say.
 */
#include "node/AgentClient.h"

#include "control/DiagLog.h"
#include "net/PeerConnection.h"
#include "net/UnixStreamTransport.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"

namespace orvessa {
namespace {

// The transport's words for a refusal start so; the service's reason follows.
constexpr std::string_view refusalPrefix = "服務拒絕連線";

}  // namespace

std::shared_ptr<AgentClient> AgentClient::create(Dependencies dependencies) {
  // Plain new because the constructor is private; the shared_ptr is needed for the weak_from_this
  // captures in connect and lost.
  return std::shared_ptr<AgentClient>(new AgentClient(std::move(dependencies)));
}

AgentClient::AgentClient(Dependencies dependencies)
    : mainQueue_(std::move(dependencies.mainQueue)),
      pool_(dependencies.pool),
      socketPath_(std::move(dependencies.socketPath)),
      retryInterval_(dependencies.retryInterval) {}

AgentClient::~AgentClient() {
  retryTimer_.cancel();
  if (link_) link_->close();
}

void AgentClient::handle(AgentControlMessage::Kind kind, Handler handler) {
  handlers_[kind] = std::move(handler);
}

void AgentClient::start() {
  // A second start while running does nothing, so only one link and one retry chain exist.
  if (running_) return;
  running_ = true;
  connect();
}

void AgentClient::stop() {
  running_ = false;
  ++attempt_;  // what the old link still reports is stale now
  retryTimer_.cancel();
  // Reset after cancelling so the destructor's cancel has nothing left to act on.
  retryTimer_ = TimerHandle();
  if (link_) link_->close();
  link_.reset();
  // Listeners hear of a disconnect only when a connection had been reported, never for a link that
  // was still trying.
  if (connected_) {
    connected_ = false;
    if (onConnectionChanged) onConnectionChanged(false);
  }
}

bool AgentClient::send(const AgentControlMessage& message) {
  // False both while a link is still connecting and after a loss, until the next ready state.
  if (!connected_ || !link_) return false;
  link_->sendAgentControl(message.encoded());
  return true;
}

void AgentClient::connect() {
  if (!running_) return;
  // For example, with attempt_ at 3 this link's callbacks carry 4; a later stop or connect raises
  // attempt_, and then every report tagged 4 is ignored.
  const std::uint64_t attempt = ++attempt_;
  failure_.clear();
  auto io = pool_.makeStrandQueue("orvessa.agent.io");
  link_ = PeerConnection::make(PeerConnection::Mode::client,
                               UnixStreamTransport::makeClient(io, socketPath_), io, mainQueue_,
                               pool_);
  PeerLink::Callbacks callbacks;
  // attachMedia runs first, so the state, control and loss callbacks set below replace any it
  // filled in.
  if (attachMedia) attachMedia(link_, callbacks);
  std::weak_ptr<AgentClient> weak = weak_from_this();
  callbacks.onStateChange = [weak, attempt](const TransportState& state) {
    if (auto self = weak.lock()) self->stateChanged(attempt, state);
  };
  callbacks.onAgentControl = [weak, attempt](Bytes body) {
    if (auto self = weak.lock()) self->received(attempt, body);
  };
  callbacks.onConnectionLost = [weak, attempt] {
    if (auto self = weak.lock()) self->lost(attempt);
  };
  link_->setCallbacks(std::move(callbacks));
  link_->start();
}

void AgentClient::stateChanged(std::uint64_t attempt, const TransportState& state) {
  if (attempt != attempt_) return;
  // The transport's error is kept for lost, which picks between refusal and absence wording from
  // it.
  if (state.kind == TransportState::Kind::failed) failure_ = state.error;
  // Only the first ready state of a link counts; later ready states repeat no notification.
  if (!state.isReady() || connected_) return;
  connected_ = true;
  // Cleared so that a later outage or refusal is reported again.
  saidAbsent_ = false;
  saidRefusal_.clear();
  if (onConnectionChanged) onConnectionChanged(true);
  say("已連線到學生服務");
}

void AgentClient::received(std::uint64_t attempt, const Bytes& body) {
  if (attempt != attempt_) return;
  const auto message = AgentControlMessage::decode(body);
  if (!message) {
    // Once a connection: a service of another version would otherwise fill the log.
    if (!saidUnreadable_) DiagLog::log("學生服務傳來無法解讀的訊息，已略過");
    // Reset in lost, so each connection logs one unreadable message at most.
    saidUnreadable_ = true;
    return;
  }
  const auto handler = handlers_.find(message->kind);
  // A kind with no handler, or with an empty one, is dropped silently.
  if (handler != handlers_.end() && handler->second) handler->second(*message);
}

void AgentClient::lost(std::uint64_t attempt) {
  if (attempt != attempt_) return;
  // failure_ stays as it is until the next connect clears it, so the wording chosen below can use
  // it.
  link_.reset();
  saidUnreadable_ = false;
  // Three cases: a real connection was lost, the service refused, or it could not be reached. Only
  // the first of these reports a change of connection.
  if (connected_) {
    connected_ = false;
    say("與學生服務的連線中斷，每秒重試一次；鎖定由學生服務維持");
    saidAbsent_ = true;
    if (onConnectionChanged) onConnectionChanged(false);
  } else if (failure_.starts_with(refusalPrefix)) {
    // The same refusal each second says nothing new.
    if (failure_ != saidRefusal_) say(failure_);
    // Remembered so the identical refusal on the next retry is not said again; a different reason
    // is.
    saidRefusal_ = failure_;
  } else if (!saidAbsent_) {
    // With no transport error, the socket path is shown instead.
    say("學生服務未執行或無法連線（" + (failure_.empty() ? socketPath_ : failure_) +
        "），每秒重試一次");
    saidAbsent_ = true;
  }
  // After stop, running_ is false and no retry is scheduled.
  if (!running_) return;
  std::weak_ptr<AgentClient> weak = weak_from_this();
  // The handle is kept so stop and the destructor can cancel a pending retry; the weak capture
  // lets the client be destroyed while it waits.
  retryTimer_ = mainQueue_->postAfter(retryInterval_, [weak] {
    if (auto self = weak.lock()) self->connect();
  });
}

void AgentClient::say(const std::string& line) {
  // Every status line goes to both the diagnostic log and onStatus.
  DiagLog::log(line);
  if (onStatus) onStatus(line);
}

}  // namespace orvessa

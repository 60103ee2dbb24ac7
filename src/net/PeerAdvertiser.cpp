
#include "net/PeerAdvertiser.h"

#include "control/DiagLog.h"
#include "net/AuthFailureThrottle.h"
#include "net/ServiceDiscovery.h"
#include "net/TcpListener.h"
#include "runtime/StrandQueue.h"

namespace orvessa {
namespace {

constexpr std::string_view serviceDomain = "local.";

}  // namespace

std::shared_ptr<PeerAdvertiser> PeerAdvertiser::make(std::shared_ptr<StrandQueue> queue,
                                                     std::string serviceName,
                                                     std::optional<std::uint16_t> preferredPort,
                                                     PeerNodeRole role, std::string nodeID,
                                                     std::shared_ptr<ServiceDiscovery> discovery,
                                                     std::shared_ptr<AuthFailureThrottle> throttle) {
  return std::make_shared<PeerAdvertiser>(PrivateTag{}, std::move(serviceName), preferredPort,
                                          role, std::move(nodeID), std::move(discovery),
                                          std::move(queue), std::move(throttle));
}

PeerAdvertiser::PeerAdvertiser(PrivateTag, std::string serviceName,
                               std::optional<std::uint16_t> preferredPort, PeerNodeRole role,
                               std::string nodeID, std::shared_ptr<ServiceDiscovery> discovery,
                               std::shared_ptr<StrandQueue> queue,
                               std::shared_ptr<AuthFailureThrottle> throttle)
    : serviceName_(std::move(serviceName)),
      preferredPort_(preferredPort),
      role_(role),
      nodeID_(std::move(nodeID)),
      queue_(std::move(queue)),
      publisher_(discovery ? discovery->makePublisher() : nullptr),
      throttle_(std::move(throttle)) {}

PeerAdvertiser::~PeerAdvertiser() {
  // A listener left running would keep its port (its pending accept holds it alive).
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard guard(stateLock_);
    listener = std::move(listener_);
    if (publisher_) publisher_->withdraw();
  }
  if (listener) listener->socket->stop();
}

TXTRecord PeerAdvertiser::txtRecord(PeerNodeRole role, const std::string& nodeID) {
  TXTRecord txt{{"role", std::string(roleText(role))}};
  if (!nodeID.empty()) txt.emplace("id", nodeID);
  return txt;
}

PublishedService PeerAdvertiser::serviceFor(const Listener& listener) const {
  return PublishedService{serviceName_, std::string(PeerTransport::serviceType),
                          std::string(serviceDomain), listener.port, txtRecord(role_, nodeID_)};
}

std::optional<std::string> PeerAdvertiser::start(OnConnection onConnection) {
  std::shared_ptr<Listener> old;
  std::uint64_t generation;
  {
    std::lock_guard guard(stateLock_);
    old = std::move(listener_);
    listener_.reset();
    generation = ++generation_;
  }
  // Closed at once, so that the new listener can take the same port.
  if (old) old->socket->stop();

  if (preferredPort_ && *preferredPort_ != 0) {
    return startListener(*preferredPort_, true, generation, std::move(onConnection));
  }
  return startListener(0, false, generation, std::move(onConnection));
}

std::optional<std::string> PeerAdvertiser::startListener(std::uint16_t port,
                                                         bool allowEphemeralFallback,
                                                         std::uint64_t generation,
                                                         OnConnection onConnection) {
  std::string error;
  auto socket = TcpListener::open(queue_, port, error);
  if (!socket) {
    // Binding happens right here on this system, so a port already taken shows up now rather
    // than as a later failure of the running listener; the handling is the same.
    DiagLog::log("Advertiser 監聽失敗 (port=" + std::to_string(port) + "): " + error);
    bool isCurrent;
    {
      std::lock_guard guard(stateLock_);
      isCurrent = generation_ == generation;
      if (isCurrent && publisher_ && !allowEphemeralFallback) publisher_->withdraw();
    }
    if (isCurrent && allowEphemeralFallback) {
      DiagLog::log("Advertiser 預設埠佔用，自動切換動態埠重試");
      return startListener(0, false, generation, std::move(onConnection));
    }
    // Saying "listening" with nothing listening would mislead the owner: report it.
    return isCurrent ? std::optional<std::string>(error) : std::nullopt;
  }

  auto listener = std::make_shared<Listener>(Listener{socket, socket->port()});
  std::weak_ptr<PeerAdvertiser> weakSelf = weak_from_this();
  std::weak_ptr<Listener> weakListener = listener;
  // Checked again when a held connection comes out: its listener may have gone meanwhile.
  auto handOver = [weakSelf, weakListener, generation,
                   onConnection = std::move(onConnection)](AcceptedSocket accepted) {
    auto self = weakSelf.lock();
    auto listener = weakListener.lock();
    if (!self || !listener) return;  // dropping `accepted` closes the connection
    {
      std::lock_guard guard(self->stateLock_);
      if (self->generation_ != generation || self->listener_ != listener) return;
    }
    // The link settings are read for each connection, not when the listener opened: a classroom
    // PIN or TLS switch changed while the service runs keys the very next connection, as it
    // already governs the next command.
    if (onConnection) {
      onConnection(AcceptedConnection{std::move(accepted), PeerTransport::webSocketParameters()});
    }
  };
  auto onAccepted = [throttle = throttle_, handOver](AcceptedSocket accepted) {
    if (!throttle) return handOver(std::move(accepted));
    const auto source = accepted.peerSource();
    // Move-only: the throttle keeps it in a shared box while it is held.
    auto box = std::make_shared<AcceptedSocket>(std::move(accepted));
    throttle->offer(source, [box, handOver](std::shared_ptr<AuthAttempt> attempt) {
      box->setAuthAttempt(std::move(attempt));
      handOver(std::move(*box));
    });
  };

  bool isCurrent;
  {
    std::lock_guard guard(stateLock_);
    isCurrent = generation_ == generation;
    if (isCurrent) {
      listener_ = listener;
      socket->start(std::move(onAccepted));
      if (publisher_) publisher_->publish(serviceFor(*listener));
    }
  }
  // A newer start or a stop came in meanwhile: it wins.
  if (!isCurrent) socket->stop();
  return std::nullopt;
}

void PeerAdvertiser::stop() {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard guard(stateLock_);
    listener = std::move(listener_);
    listener_.reset();
    ++generation_;
    if (publisher_) publisher_->withdraw();
  }
  if (listener) listener->socket->stop();
}

void PeerAdvertiser::updateRole(PeerNodeRole role, std::string nodeID) {
  std::lock_guard guard(stateLock_);
  role_ = role;
  nodeID_ = std::move(nodeID);
  if (listener_ && publisher_) publisher_->publish(serviceFor(*listener_));
}

std::optional<std::uint16_t> PeerAdvertiser::actualPort() const {
  std::lock_guard guard(stateLock_);
  if (!listener_ || listener_->port == 0) return std::nullopt;
  return listener_->port;
}

}  // namespace orvessa

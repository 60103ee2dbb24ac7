/*
 * Opens a local socket listener and runs every accepted connection through admission one at a time
 * on a serial queue. The peer's kernel credentials are fetched, the admission service decides, and
 * a refused peer is told the reason and closed. An admitted peer gets a server-mode PeerConnection
 * on its own strand, the owner's callbacks from onAgent, and a loss callback that frees its
 * session. Nothing is accepted until start is called.
 */
#include "node/AgentChannelServer.h"

#include <unistd.h>

#include "net/UnixSocketListener.h"
#include "net/UnixStreamTransport.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"

namespace orvessa {

// Returns null, with `error` filled in by the listener, when the socket cannot be opened; the
// accept strand is made before the listener exists.
std::shared_ptr<AgentChannelServer> AgentChannelServer::open(Services services, std::string path,
                                                             std::string& error) {
  auto listener =
      UnixSocketListener::open(services.pool.makeStrandQueue("orvessa.agent.accept"), path, error);
  if (!listener) return nullptr;
  return std::make_shared<AgentChannelServer>(std::move(services), std::move(listener));
}

AgentChannelServer::AgentChannelServer(Services services,
                                       std::shared_ptr<UnixSocketListener> listener)
    : services_(std::move(services)),
      listener_(std::move(listener)),
      admissionQueue_(services_.pool.makeQueue("orvessa.agent.admission")) {}

// Stopping the listener here ends deliveries whose callbacks hold the server only weakly.
AgentChannelServer::~AgentChannelServer() { listener_->stop(); }

void AgentChannelServer::start(OnAgent onAgent) {
  std::weak_ptr<AgentChannelServer> weak = weak_from_this();
  // onAgent_ is set on the admission queue before the listener starts, so every admit, which is
  // posted to that same queue later, sees it.
  admissionQueue_->post([weak, onAgent = std::move(onAgent)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->onAgent_ = std::move(onAgent);
    // The accept callback holds the server weakly; a descriptor accepted after the server is gone
    // is closed rather than leaked.
    self->listener_->start([weak](int fd) {
      auto alive = weak.lock();
      if (!alive) {
        ::close(fd);
        return;
      }
      // Each accepted descriptor is passed to the admission queue, so credential checks and
      // admission decisions run one at a time.
      alive->admissionQueue_->post([weak, fd] {
        if (auto server = weak.lock()) {
          server->admit(fd);
        } else {
          ::close(fd);
        }
      });
    });
  });
}

void AgentChannelServer::stop() { listener_->stop(); }

void AgentChannelServer::admit(int fd) {
  const std::optional<PeerCredentials> peer = services_.credentialsOf(fd);
  if (!peer) {
    UnixStreamTransport::refuse(fd, "無法確認連線者的身分");
    return;
  }
  const AgentAdmission::Decision decision = services_.admission.admit(*peer);
  if (!decision.admitted) {
    UnixStreamTransport::refuse(fd, decision.reason);
    return;
  }
  auto io = services_.pool.makeStrandQueue("orvessa.agent.io");
  auto link = PeerConnection::make(PeerConnection::Mode::server,
                                   UnixStreamTransport::makeServer(io, fd), io,
                                   services_.commandQueue, services_.pool);
  // With no onAgent the link still starts, with empty callbacks apart from the session release
  // below.
  PeerLink::Callbacks callbacks = onAgent_ ? onAgent_(link, decision.sessionID) : PeerLink::Callbacks{};
  // The session may have its next agent once this one is gone, whatever the owner does.
  std::weak_ptr<AgentChannelServer> weak = weak_from_this();
  // The wrapper releases the session first and then calls the owner's loss callback, if any;
  // holding the server weakly keeps the link from owning it.
  callbacks.onConnectionLost = [weak, sessionID = decision.sessionID,
                                ownerLost = std::move(callbacks.onConnectionLost)] {
    if (auto self = weak.lock()) self->services_.admission.release(sessionID);
    if (ownerLost) ownerLost();
  };
  link->setCallbacks(std::move(callbacks));
  link->start();
}

}  // namespace orvessa

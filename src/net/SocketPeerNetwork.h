#pragma once

#include "net/PeerNetwork.h"

namespace orvessa {

class AuthFailureThrottle;
class WorkerPool;

// Links over TCP (and TLS when the classroom asks for it) whose queues are strands of `pool`.
// Every listener made here shares one authentication-failure throttle, so a peer guessing the PIN
// is slowed alike on the student's port and on a relay's.
class SocketPeerNetwork final : public PeerNetwork {
 public:
  explicit SocketPeerNetwork(WorkerPool& pool);
  ~SocketPeerNetwork() override;

  std::shared_ptr<PeerLink> acceptedLink(AcceptedConnection connection,
                                         std::shared_ptr<SerialQueue> commandQueue) override;
  std::shared_ptr<PeerLink> outgoingLink(const std::string& host, std::uint16_t port,
                                         std::shared_ptr<SerialQueue> commandQueue) override;
  std::shared_ptr<PeerAdvertiser> advertiser(std::string serviceName,
                                             std::optional<std::uint16_t> preferredPort,
                                             PeerNodeRole role, std::string nodeID,
                                             std::shared_ptr<ServiceDiscovery> discovery) override;

  // The throttle every listener made here shares.
  const std::shared_ptr<AuthFailureThrottle>& throttle() const { return throttle_; }

 private:
  WorkerPool& pool_;
  std::shared_ptr<AuthFailureThrottle> throttle_;
};

}  // namespace orvessa

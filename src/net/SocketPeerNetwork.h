#pragma once

#include "net/PeerNetwork.h"

namespace orvessa {

class WorkerPool;

// Links over TCP (and TLS when the classroom asks for it) whose queues are strands of `pool`.
class SocketPeerNetwork final : public PeerNetwork {
 public:
  explicit SocketPeerNetwork(WorkerPool& pool) : pool_(pool) {}

  std::shared_ptr<PeerLink> acceptedLink(AcceptedConnection connection,
                                         std::shared_ptr<SerialQueue> commandQueue) override;
  std::shared_ptr<PeerLink> outgoingLink(const std::string& host, std::uint16_t port,
                                         std::shared_ptr<SerialQueue> commandQueue) override;
  std::shared_ptr<PeerAdvertiser> advertiser(std::string serviceName,
                                             std::optional<std::uint16_t> preferredPort,
                                             PeerNodeRole role, std::string nodeID,
                                             std::shared_ptr<ServiceDiscovery> discovery) override;

 private:
  WorkerPool& pool_;
};

}  // namespace orvessa

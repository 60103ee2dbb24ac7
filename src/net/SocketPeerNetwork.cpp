
/*
 * Builds peer links and advertisers whose queues come from one worker pool. The constructor makes
 * a single authentication-failure throttle on its own queue, and every advertiser made afterwards
 * is handed that same throttle. Failures counted at one listener therefore slow the same source at
 * all the others.
 */
#include "net/SocketPeerNetwork.h"

#include "net/AuthFailureThrottle.h"
#include "net/PeerAdvertiser.h"
#include "net/PeerConnection.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"

namespace orvessa {

// The throttle gets its own named queue and the pool's clock, so its timing follows the pool's
// clock.
SocketPeerNetwork::SocketPeerNetwork(WorkerPool& pool)
    : pool_(pool),
      throttle_(AuthFailureThrottle::make(pool.makeQueue("orvessa.auth.throttle"), pool.clock())) {}

SocketPeerNetwork::~SocketPeerNetwork() = default;

std::shared_ptr<PeerLink> SocketPeerNetwork::acceptedLink(AcceptedConnection connection,
                                                          std::shared_ptr<SerialQueue> commandQueue) {
  // The socket moves into the link, and the parameters chosen when the connection was accepted
  // travel with it.
  return PeerConnection::accepted(pool_, std::move(connection.socket), std::move(commandQueue),
                                  connection.parameters);
}

std::shared_ptr<PeerLink> SocketPeerNetwork::outgoingLink(const std::string& host,
                                                          std::uint16_t port,
                                                          std::shared_ptr<SerialQueue> commandQueue) {
  return PeerConnection::connectTo(pool_, host, port, std::move(commandQueue));
}

std::shared_ptr<PeerAdvertiser> SocketPeerNetwork::advertiser(
    std::string serviceName, std::optional<std::uint16_t> preferredPort, PeerNodeRole role,
    std::string nodeID, std::shared_ptr<ServiceDiscovery> discovery) {
  // Each advertiser is given a newly made strand of the pool rather than a shared one.
  return PeerAdvertiser::make(pool_.makeStrandQueue("orvessa.bonjour.advertiser"),
                              std::move(serviceName), preferredPort, role, std::move(nodeID),
                              std::move(discovery), throttle_);
}

}  // namespace orvessa

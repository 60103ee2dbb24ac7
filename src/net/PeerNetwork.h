#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "control/PeerNodeRole.h"
#include "net/AcceptedConnection.h"
#include "net/PeerLink.h"
#include "runtime/SerialQueue.h"

namespace orvessa {

class PeerAdvertiser;
class ServiceDiscovery;

// Where a node gets its links and its advertised listener: real sockets in the program, links a
// test drives by hand in the listener's tests. Control messages and link events of every link
// made here arrive on `commandQueue`.
class PeerNetwork {
 public:
  virtual ~PeerNetwork() = default;
  // The link over a connection the advertiser accepted, not yet started.
  virtual std::shared_ptr<PeerLink> acceptedLink(AcceptedConnection connection,
                                                 std::shared_ptr<SerialQueue> commandQueue) = 0;
  // A link dialling host:port with the classroom's current settings, not yet started.
  virtual std::shared_ptr<PeerLink> outgoingLink(const std::string& host, std::uint16_t port,
                                                 std::shared_ptr<SerialQueue> commandQueue) = 0;
  virtual std::shared_ptr<PeerAdvertiser> advertiser(
      std::string serviceName, std::optional<std::uint16_t> preferredPort, PeerNodeRole role,
      std::string nodeID, std::shared_ptr<ServiceDiscovery> discovery) = 0;
};

}  // namespace orvessa

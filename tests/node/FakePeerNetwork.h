#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FakePeerLink.h"
#include "net/AcceptedConnection.h"
#include "net/PeerAdvertiser.h"
#include "net/PeerNetwork.h"
#include "runtime/WorkerPool.h"

namespace orvessa::test {

// Links the test makes by hand; the advertised listener is real (a port on this machine, which
// nothing connects to), so the port the listener shows is the system's choice.
class FakePeerNetwork final : public PeerNetwork {
 public:
  std::shared_ptr<PeerLink> acceptedLink(AcceptedConnection,
                                         std::shared_ptr<SerialQueue>) override {
    auto link = std::make_shared<FakePeerLink>();
    accepted.push_back(link);
    return link;
  }
  std::shared_ptr<PeerLink> outgoingLink(const std::string& host, std::uint16_t port,
                                         std::shared_ptr<SerialQueue>) override {
    dialled.push_back(host + ":" + std::to_string(port));
    auto link = std::make_shared<FakePeerLink>();
    outgoing.push_back(link);
    return link;
  }
  std::shared_ptr<PeerAdvertiser> advertiser(std::string serviceName,
                                             std::optional<std::uint16_t> port, PeerNodeRole role,
                                             std::string nodeID,
                                             std::shared_ptr<ServiceDiscovery> discovery) override {
    return PeerAdvertiser::make(pool.makeStrandQueue("test.advertiser"), std::move(serviceName),
                                port, role, std::move(nodeID), std::move(discovery));
  }

  WorkerPool pool{1};
  std::vector<std::string> dialled;
  std::vector<std::shared_ptr<FakePeerLink>> outgoing;
  std::vector<std::shared_ptr<FakePeerLink>> accepted;
};

}  // namespace orvessa::test

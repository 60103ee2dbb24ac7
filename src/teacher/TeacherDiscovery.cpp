// Finding classroom nodes with DNS-SD: the `discover` subcommand and the target "all".

#include <algorithm>
#include <map>
#include <mutex>

#include "net/PeerBrowser.h"
#include "net/PeerTransport.h"
#include "platform/linux/AvahiDiscovery.h"
#include "runtime/WorkerPool.h"
#include "teacher/InterruptFlag.h"
#include "teacher/TeacherTool.h"
#include "teacher/TextFormat.h"

namespace orvessa {

namespace {

std::string endpointKey(const ServiceEndpoint& endpoint) {
  return endpoint.name + '\n' + endpoint.type + '\n' + endpoint.domain;
}

// Every node that answered within `wait`, ordered by name; a node that went away again is left
// out.
std::vector<PeerBrowser::DiscoveredPeer> browse(std::chrono::milliseconds wait,
                                                TeacherConsole& console) {
  struct Found {
    std::mutex lock;
    std::map<std::string, PeerBrowser::DiscoveredPeer> peers;
  };
  auto found = std::make_shared<Found>();
  auto browser = PeerBrowser::make(WorkerPool::shared().makeQueue("orvessa.bonjour.browser"),
                                   AvahiDiscovery::make());
  browser->setOnPeerDiscovered([found](const PeerBrowser::DiscoveredPeer& peer) {
    std::lock_guard guard(found->lock);
    found->peers[endpointKey(peer.endpoint)] = peer;
  });
  browser->setOnPeerLost([found](const ServiceEndpoint& endpoint) {
    std::lock_guard guard(found->lock);
    found->peers.erase(endpointKey(endpoint));
  });
  console.progress("browsing DNS-SD for " + std::string(PeerTransport::serviceType) + " ...");
  browser->start();
  InterruptFlag::sleepFor(wait);
  browser->stop();

  std::vector<PeerBrowser::DiscoveredPeer> peers;
  std::lock_guard guard(found->lock);
  for (const auto& [key, peer] : found->peers) {
    // A service seen but not yet resolved has no address to dial.
    if (!peer.host.empty() && peer.port != 0) peers.push_back(peer);
  }
  return peers;
}

}  // namespace

std::optional<std::vector<TargetAddress>> TeacherTool::resolveTargets() {
  if (!options_.allDiscovered) {
    requestedTargets_ = options_.targets.size();
    return options_.targets;
  }
  std::vector<TargetAddress> targets;
  for (const auto& peer : browse(options_.discoveryWait, console_)) {
    // The tool speaks as the teacher; another teacher is not a target.
    if (peer.role == PeerNodeRole::teacher) continue;
    targets.push_back(TargetAddress{peer.host, peer.port});
  }
  if (targets.empty()) {
    console_.error("no student or relay found with DNS-SD within " +
                   decimalText(options_.discoveryWait.count() / 1000.0, 1) + " s");
    return std::nullopt;
  }
  requestedTargets_ = targets.size();
  return targets;
}

int TeacherTool::discover() {
  const auto peers = browse(options_.discoveryWait, console_);
  for (const auto& peer : peers) {
    console_.result(std::string(roleText(peer.role)) + " " + peer.nodeID.value_or("-") + " " +
                    peer.host + " " + std::to_string(peer.port) + " " + peer.name);
  }
  console_.result("discover: " + std::to_string(peers.size()) +
                  (peers.size() == 1 ? " node" : " nodes") + " found");
  return exitSuccess;
}

}  // namespace orvessa

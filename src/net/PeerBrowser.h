#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "control/PeerNodeRole.h"
#include "net/ServiceBrowseChange.h"
#include "net/ServiceEndpoint.h"
#include "net/TXTRecord.h"

namespace orvessa {

class SerialQueue;
class ServiceBrowser;
class ServiceDiscovery;

// Finds classroom nodes on the local network: browses "_classroom-ctrl._tcp." and reports each
// node with its role and TXT data as it appears, changes and disappears. The teacher's side
// uses it; a student does not browse.
//
// Queues: browsing events and every callback on "orvessa.bonjour.browser". `start` and `stop`
// may be called from any thread; callbacks are read and replaced under the state lock.
class PeerBrowser : public std::enable_shared_from_this<PeerBrowser> {
 public:
  struct DiscoveredPeer {
    ServiceEndpoint endpoint;
    std::string name;
    PeerNodeRole role = PeerNodeRole::student;
    std::optional<std::string> nodeID;
    TXTRecord txt;
    // Where to dial the node's link; on this system a service is dialled by its resolved
    // address and port rather than by its name.
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const DiscoveredPeer&) const = default;
  };

  // What a result's TXT data says about the node.
  struct TXTData {
    PeerNodeRole role = PeerNodeRole::student;
    std::optional<std::string> nodeID;
    TXTRecord txt;

    bool operator==(const TXTData&) const = default;
  };

  using OnPeerFound = std::function<void(const ServiceEndpoint&, const std::string& name)>;
  using OnPeerDiscovered = std::function<void(const DiscoveredPeer&)>;
  using OnPeerLost = std::function<void(const ServiceEndpoint&)>;

  // Browses on `queue`, which the owner made ("orvessa.bonjour.browser").
  static std::shared_ptr<PeerBrowser> make(std::shared_ptr<SerialQueue> queue,
                                           std::shared_ptr<ServiceDiscovery> discovery);
  ~PeerBrowser();
  PeerBrowser(const PeerBrowser&) = delete;
  PeerBrowser& operator=(const PeerBrowser&) = delete;

  // Starts browsing afresh; events of an earlier browse are dropped.
  void start();
  void stop();

  void setOnPeerFound(OnPeerFound callback);
  void setOnPeerDiscovered(OnPeerDiscovered callback);
  void setOnPeerLost(OnPeerLost callback);

  // Role ("role", any case; unknown or absent: student), identifier ("id", when not empty) and
  // the whole record; student, none and empty when the result has no TXT data.
  static TXTData extractTXTRecord(const ServiceBrowseResult& result);

 private:
  struct PrivateTag {};

 public:
  PeerBrowser(PrivateTag, std::shared_ptr<ServiceDiscovery> discovery,
              std::shared_ptr<SerialQueue> queue);

 private:
  bool isCurrent(const std::shared_ptr<ServiceBrowser>& browser, std::uint64_t generation) const;
  void handleChanges(const std::vector<ServiceBrowseChange>& changes);
  void handleAdded(const ServiceBrowseResult& result);
  static DiscoveredPeer peerFrom(const ServiceBrowseResult& result);

  mutable std::mutex stateLock_;
  // Guarded by stateLock_.
  std::shared_ptr<ServiceBrowser> browser_;
  std::uint64_t generation_ = 0;
  const std::shared_ptr<SerialQueue> queue_;
  OnPeerFound onPeerFound_;
  OnPeerDiscovered onPeerDiscovered_;
  OnPeerLost onPeerLost_;

  const std::shared_ptr<ServiceDiscovery> discovery_;
};

}  // namespace orvessa

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "control/PeerNodeRole.h"
#include "net/AcceptedConnection.h"
#include "net/PeerTransport.h"
#include "net/PublishedService.h"
#include "net/TXTRecord.h"

namespace orvessa {

class AuthFailureThrottle;
class ServiceDiscovery;
class ServicePublisher;
class StrandQueue;
class TcpListener;

// The listening side of a node: a TCP listener for peer links on the preferred port (once
// falling back to a port the system chooses when that one is taken), announced over DNS-SD as
// "_classroom-ctrl._tcp." in "local." with the node's role and identifier in its TXT record.
// Every accepted connection goes to the owner, not yet started.
//
// With a throttle, a connection from a source that failed to authenticate lately is held before
// it reaches the owner (AuthFailureThrottle).
//
// Queues: accepting, and `onConnection`, on "orvessa.bonjour.advertiser" (a held connection is
// handed over from the throttle's queue); the owner hops to its own queue. `start`, `stop`, `updateRole` and `actualPort` may be called from any thread.
// Without a discovery service the listener serves unannounced.
class PeerAdvertiser : public std::enable_shared_from_this<PeerAdvertiser> {
 public:
  using OnConnection = std::function<void(AcceptedConnection)>;

  // Accepts on `queue`, a strand the owner made ("orvessa.bonjour.advertiser").
  static std::shared_ptr<PeerAdvertiser> make(
      std::shared_ptr<StrandQueue> queue, std::string serviceName,
      std::optional<std::uint16_t> preferredPort = PeerTransport::defaultPort,
      PeerNodeRole role = PeerNodeRole::student, std::string nodeID = {},
      std::shared_ptr<ServiceDiscovery> discovery = nullptr,
      std::shared_ptr<AuthFailureThrottle> throttle = nullptr);

  ~PeerAdvertiser();
  PeerAdvertiser(const PeerAdvertiser&) = delete;
  PeerAdvertiser& operator=(const PeerAdvertiser&) = delete;

  // Replaces the listener (a newer call wins over an older one, and connections reaching an
  // older listener are closed) and announces the new one. Returns the error text when no
  // listener could be opened at all, none when the advertiser listens.
  [[nodiscard]] std::optional<std::string> start(OnConnection onConnection);
  void stop();
  // Announces a new TXT record for the running listener; the listener and its links stay.
  void updateRole(PeerNodeRole role, std::string nodeID);
  // The port the current listener is bound to; none without a listener.
  std::optional<std::uint16_t> actualPort() const;

  const std::string& serviceName() const { return serviceName_; }
  // "role" always, "id" only when `nodeID` is not empty.
  static TXTRecord txtRecord(PeerNodeRole role, const std::string& nodeID);

 private:
  struct PrivateTag {};

 public:
  PeerAdvertiser(PrivateTag, std::string serviceName, std::optional<std::uint16_t> preferredPort,
                 PeerNodeRole role, std::string nodeID,
                 std::shared_ptr<ServiceDiscovery> discovery, std::shared_ptr<StrandQueue> queue,
                 std::shared_ptr<AuthFailureThrottle> throttle);

 private:
  struct Listener {
    std::shared_ptr<TcpListener> socket;
    std::uint16_t port = 0;
  };

  std::optional<std::string> startListener(std::uint16_t port, bool allowEphemeralFallback,
                                           std::uint64_t generation, OnConnection onConnection);
  // Under stateLock_.
  PublishedService serviceFor(const Listener& listener) const;

  mutable std::mutex stateLock_;
  // Guarded by stateLock_: the current listener, its generation (advanced by every start and
  // stop) and what goes into the TXT record. The publisher is called under stateLock_ too, so
  // announcements keep the order of the calls that made them.
  std::shared_ptr<Listener> listener_;
  std::uint64_t generation_ = 0;
  const std::string serviceName_;
  const std::optional<std::uint16_t> preferredPort_;
  PeerNodeRole role_;
  std::string nodeID_;
  const std::shared_ptr<StrandQueue> queue_;
  const std::shared_ptr<ServicePublisher> publisher_;
  const std::shared_ptr<AuthFailureThrottle> throttle_;
};

}  // namespace orvessa

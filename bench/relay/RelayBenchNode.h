/*
 * Runs a RelayEngine behind a loopback listener for the benchmarks and keeps a list of every link
 * it makes. RecordingPeerNetwork wraps the socket network and records each accepted or outgoing
 * link before handing it to the engine. That lets a baseline write to the same links the engine
 * uses. RelayBenchNode builds the network and the engine on the shared pool, then listens on a
 * free port and passes each accepted socket to the engine.
 */
#pragma once

// The relay side of the fan-out benchmark: a RelayEngine on the shared worker pool behind a
// listener on a free port, its links made by the socket network and kept here too, so the
// baseline can write to the very links the engine uses.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/SocketPeerNetwork.h"
#include "net/TcpListener.h"
#include "relay/RelayEngine.h"
#include "runtime/StrandQueue.h"
#include "runtime/WorkerPool.h"

namespace orvessa::bench {

// The socket network, remembering every link it makes.
class RecordingPeerNetwork final : public PeerNetwork {
 public:
  explicit RecordingPeerNetwork(WorkerPool& pool) : sockets_(pool) {}

  std::shared_ptr<PeerLink> acceptedLink(AcceptedConnection connection,
                                         std::shared_ptr<SerialQueue> commandQueue) override {
    // Recorded before it is returned, so openLinks sees every link the engine was given.
    return remember(sockets_.acceptedLink(std::move(connection), std::move(commandQueue)));
  }
  std::shared_ptr<PeerLink> outgoingLink(const std::string& host, std::uint16_t port,
                                         std::shared_ptr<SerialQueue> commandQueue) override {
    return remember(sockets_.outgoingLink(host, port, std::move(commandQueue)));
  }
  // Only passed through: an advertiser is not a link, so it is not recorded.
  std::shared_ptr<PeerAdvertiser> advertiser(std::string serviceName,
                                             std::optional<std::uint16_t> preferredPort,
                                             PeerNodeRole role, std::string nodeID,
                                             std::shared_ptr<ServiceDiscovery> discovery) override {
    return sockets_.advertiser(std::move(serviceName), preferredPort, role, std::move(nodeID),
                               std::move(discovery));
  }

  // links_ keeps closed and not-yet-ready links too, so they are filtered out on each call; the
  // result is a copy taken at that moment.
  std::vector<std::shared_ptr<PeerLink>> openLinks() const {
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<PeerLink>> open;
    for (const auto& link : links_) {
      if (link->isReady() && !link->isClosedState()) open.push_back(link);
    }
    return open;
  }

 private:
  std::shared_ptr<PeerLink> remember(std::shared_ptr<PeerLink> link) {
    std::lock_guard guard(lock_);
    links_.push_back(link);
    return link;
  }

  SocketPeerNetwork sockets_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<PeerLink>> links_;
};

class RelayBenchNode {
 public:
  // The engine starts before the listener, so the first accepted socket reaches a running engine;
  // port 0 asks the system for a free port.
  RelayBenchNode() {
    engine_->start();
    std::string error;
    listener_ = TcpListener::open(pool_.makeStrandQueue("bench.relay.listener"), 0, error);
    if (!listener_) {
      std::fprintf(stderr, "cannot listen: %s\n", error.c_str());
      std::exit(1);
    }
    // The lambda keeps its own shared_ptr to the engine, so the engine stays alive as long as the
    // listener holds this callback.
    listener_->start([engine = engine_](AcceptedSocket socket) {
      engine->acceptConnection({std::move(socket), {}});
    });
  }
  // The listener stops first, so no new socket is handed to an engine that has stopped.
  ~RelayBenchNode() {
    listener_->stop();
    engine_->stop();
  }
  RelayBenchNode(const RelayBenchNode&) = delete;
  RelayBenchNode& operator=(const RelayBenchNode&) = delete;

  std::uint16_t port() const { return listener_->port(); }
  const std::shared_ptr<RelayEngine>& engine() const { return engine_; }
  std::size_t downstreamCount() const { return engine_->downstreamSnapshot().size(); }
  std::vector<std::shared_ptr<PeerLink>> openLinks() const { return network_->openLinks(); }

  // Polls every millisecond until the count is exactly `count`, so a count above it also keeps
  // waiting; returns false once `timeout` has passed.
  bool waitForDownstreams(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (downstreamCount() != count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  // Members are initialized in declaration order: engine_ needs pool_ and network_ built first,
  // and listener_ is set in the constructor body.
  WorkerPool& pool_ = WorkerPool::shared();
  std::shared_ptr<RecordingPeerNetwork> network_ = std::make_shared<RecordingPeerNetwork>(pool_);
  std::shared_ptr<RelayEngine> engine_ =
      RelayEngine::make("relay-bench-id", "Relay bench", pool_, network_);
  std::shared_ptr<TcpListener> listener_;
};

}  // namespace orvessa::bench

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/AcceptedSocket.h"

namespace orvessa {

class StrandQueue;

// A TCP listening socket on every local address (IPv6 with IPv4 mapped where the system has
// IPv6, IPv4 only otherwise) that hands each accepted connection, untouched, to its owner.
// Accepting runs on the queue given at creation; `stop` may be called from any thread and closes
// the socket before it returns (an accept already being handed over may still arrive).
class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  using OnAccepted = std::function<void(AcceptedSocket)>;

  // Binds `port` (0: a port the system chooses). None, with `error` set, when it cannot.
  static std::shared_ptr<TcpListener> open(std::shared_ptr<StrandQueue> queue, std::uint16_t port,
                                           std::string& error);

  virtual ~TcpListener() = default;
  virtual std::uint16_t port() const = 0;
  virtual void start(OnAccepted onAccepted) = 0;
  virtual void stop() = 0;
};

}  // namespace orvessa

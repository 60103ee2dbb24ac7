#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "packets/Bytes.h"

namespace orvessa {

// The receiving half of a multicast port as the node's controls use it: join, hand over every
// whole message, leave; and take datagrams only from the senders it is told to. Datagrams carry
// no classroom tag, so the sender's address is what tells the teacher from a stranger on the
// group. MulticastTransport is the real one; tests that must not touch a network give their own.
class MulticastReceiver {
 public:
  using OnData = std::function<void(Bytes)>;
  // IPv4 addresses in network byte order; none: every sender.
  using AcceptedSources = std::optional<std::vector<std::uint32_t>>;

  virtual ~MulticastReceiver() = default;
  // Joins the group setting on `port`; `onData` runs on the receiver's own thread.
  virtual void startReceiver(std::uint16_t port, OnData onData) = 0;
  // Harmless repeated and before any start.
  virtual void stop() = 0;
  // The group the next start joins, for log lines.
  virtual std::string group() const = 0;
  // The senders whose datagrams are taken from now on, by a running receiver and by later
  // starts; every other datagram is dropped, and counted, before it is reassembled. Every sender
  // until the first call. Any thread.
  virtual void acceptSources(AcceptedSources sources) = 0;
};

}  // namespace orvessa

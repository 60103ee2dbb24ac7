#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "packets/Bytes.h"

namespace orvessa {

// The receiving half of a multicast port as the node's controls use it: join, hand over every
// whole message, leave. MulticastTransport is the real one; tests that must not touch a network
// give their own.
class MulticastReceiver {
 public:
  using OnData = std::function<void(Bytes)>;

  virtual ~MulticastReceiver() = default;
  // Joins the group setting on `port`; `onData` runs on the receiver's own thread.
  virtual void startReceiver(std::uint16_t port, OnData onData) = 0;
  // Harmless repeated and before any start.
  virtual void stop() = 0;
  // The group the next start joins, for log lines.
  virtual std::string group() const = 0;
};

}  // namespace orvessa

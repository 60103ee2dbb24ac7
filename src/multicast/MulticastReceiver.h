#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "multicast/MulticastAdmission.h"
#include "multicast/MulticastSenderCensus.h"
#include "packets/Bytes.h"

namespace orvessa {

// The receiving half of a multicast port as the node's controls use it: join, hand over every
// whole message, leave; and take only the datagrams it is told to: those of the teacher's
// addresses, or, for a signed stream, those carrying the stream's tag (MulticastAdmission).
// MulticastTransport is the real one; tests that must not touch a network give their own.
class MulticastReceiver {
 public:
  using OnData = std::function<void(Bytes)>;
  // A list of IPv4 senders (network byte order), none (every sender), or a signed stream.
  using AcceptedSources = MulticastAdmission;

  virtual ~MulticastReceiver() = default;
  // Joins the group setting on `port`; `onData` runs on the receiver's own thread.
  virtual void startReceiver(std::uint16_t port, OnData onData) = 0;
  // Harmless repeated and before any start.
  virtual void stop() = 0;
  // The group the next start joins, for log lines.
  virtual std::string group() const = 0;
  // The datagrams taken from now on, by a running receiver and by later starts; every other
  // datagram is dropped, and counted, before it is reassembled. Every sender until the first
  // call. Any thread.
  virtual void acceptSources(AcceptedSources sources) = 0;
  // Who sent to the port since the last call: datagrams from taken senders, and refused senders
  // of well-formed stream datagrams (none counted while a signed stream is taken, whose tag is
  // all that counts). The counts start again from zero. Any thread.
  virtual MulticastSenderCensus takeSenderCensus() = 0;
};

}  // namespace orvessa

#pragma once

#include <cstdint>
#include <mutex>

#include "multicast/MulticastDatagramTag.h"
#include "multicast/MulticastStreamKey.h"
#include "multicast/ReplayWindow.h"
#include "packets/Bytes.h"

namespace orvessa {

// The receiving side of a signed stream on one port: takes a datagram only when it ends with a
// tag of this stream and port under a number not taken before, and hands back the datagram
// without its trailer. Everything else is refused before it can reach the reassembler.
//
// Any thread: a receiver that restarts may briefly have two receive threads, so the prepared
// HMAC context and the replay window sit under one lock.
class SignedDatagramCheck {
 public:
  enum class Verdict {
    accepted,
    untagged,  // no trailer at all (an unsigned sender, or too short)
    badTag,    // a trailer whose tag is not this stream's (forged, another stream, damaged)
    replayed,  // a number already taken, or too old for the window
  };
  struct Result {
    Verdict verdict = Verdict::untagged;
    ByteView datagram;  // accepted: the datagram's own bytes
  };

  SignedDatagramCheck(const MulticastStreamKey& stream, std::uint16_t port);

  Result check(ByteView received);

  const MulticastStreamKey& stream() const { return tag_.stream(); }
  std::uint16_t port() const { return tag_.port(); }

 private:
  std::mutex lock_;
  MulticastDatagramTag tag_;
  ReplayWindow window_;
};

}  // namespace orvessa

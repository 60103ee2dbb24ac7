#pragma once

#include <cstdint>

#include "multicast/MulticastDatagramTag.h"
#include "multicast/MulticastStreamKey.h"
#include "packets/Bytes.h"

namespace orvessa {

// The sending side of a signed stream on one port: numbers its datagrams from 1 and appends the
// tag trailer to each. Not thread-safe: one sender queue uses it.
class SignedDatagramWriter {
 public:
  SignedDatagramWriter(const MulticastStreamKey& stream, std::uint16_t port) : tag_(stream, port) {}

  // Appends the next number's trailer; false when no tag could be computed (send nothing then).
  bool sign(Bytes& datagram) { return tag_.append(datagram, ++counter_); }
  std::uint64_t lastCounter() const { return counter_; }

 private:
  MulticastDatagramTag tag_;
  std::uint64_t counter_ = 0;
};

}  // namespace orvessa

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvessa {

// Who sent to a multicast port over a while: how many datagrams came from senders the port
// takes, and, for the senders it refused, how many well-formed stream datagrams each sent (a
// stream's chunks, parity or whole frames and sound; noise does not count). The first
// `maxSenders` refused senders are counted one by one; any further one only sets `moreSenders`,
// so a flood of forged addresses costs a few words.
struct MulticastSenderCensus {
  static constexpr std::size_t maxSenders = 4;

  struct Sender {
    std::uint32_t address = 0;  // IPv4, network byte order
    std::uint64_t datagrams = 0;
    friend bool operator==(const Sender&, const Sender&) = default;
  };

  std::uint64_t fromTakenSenders = 0;
  std::vector<Sender> refusedSenders;
  bool moreSenders = false;

  void countRefused(std::uint32_t address, std::uint64_t datagrams = 1);
  // Both counts together, as one census of video and sound.
  void add(const MulticastSenderCensus& other);

  friend bool operator==(const MulticastSenderCensus&, const MulticastSenderCensus&) = default;
};

}  // namespace orvessa

/*
 * Keeps per-address counts of refused senders, capped at maxSenders entries, and merges two
 * censuses by adding their totals and folding in each refused entry.
 */
#include "multicast/MulticastSenderCensus.h"

namespace orvessa {

void MulticastSenderCensus::countRefused(std::uint32_t address, std::uint64_t datagrams) {
  for (auto& sender : refusedSenders) {
    if (sender.address == address) {
      sender.datagrams += datagrams;
      return;
    }
  }
  if (refusedSenders.size() < maxSenders) {
    refusedSenders.push_back({address, datagrams});
  } else {
    moreSenders = true;
  }
}

void MulticastSenderCensus::add(const MulticastSenderCensus& other) {
  fromTakenSenders += other.fromTakenSenders;
  // Merging through countRefused keeps the cap: 3 plus 3 distinct addresses keeps 4 entries and
  // sets moreSenders.
  for (const auto& sender : other.refusedSenders) countRefused(sender.address, sender.datagrams);
  moreSenders = moreSenders || other.moreSenders;
}

}  // namespace orvessa

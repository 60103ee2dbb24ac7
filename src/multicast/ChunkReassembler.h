#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "multicast/AssemblyBucket.h"
#include "packets/Bytes.h"

namespace orvessa {

// Rebuilds whole messages from the datagrams of one multicast port: chunk datagrams are collected
// per message ID, one lost chunk per parity group is repaired from its parity datagram, and every
// other datagram is a whole message already. Owned by exactly one receive thread; takes no lock.
//
// Memory stays bounded whatever arrives: at most `maxBuckets` messages of at most 4096 chunks of
// at most 1360 bytes each, and no more parity blocks per message than it has chunks.
class ChunkReassembler {
 public:
  static constexpr std::size_t maxBuckets = 10;
  // A message ID this close below the last delivered one (modulo 2^32) belongs to a message that
  // is already delivered or abandoned.
  static constexpr std::uint32_t oldMessageWindow = 4096;

  // Handles one received datagram and returns the whole message it completes, if any.
  std::optional<Bytes> handleDatagram(ByteView datagram);

  // The steps of handling, reachable on their own for tests.
  std::optional<std::size_t> getOrCreateBucket(std::uint32_t msgID, int chunkCount);
  void attemptFECRecovery(std::size_t bucketIdx);
  std::optional<Bytes> finalizeIfComplete(std::size_t bucketIdx);

  const std::vector<AssemblyBucket>& buckets() const { return buckets_; }
  std::optional<std::uint32_t> lastDeliveredMessageID() const { return lastDeliveredMessageID_; }
  bool isOld(std::uint32_t messageID) const;
  // Messages known lost: the numbers a delivered message skips over since the one delivered
  // before it (a message given up incomplete among them). Numbers go only to messages that are
  // cut, so a message sent whole shows here only by its own loss being invisible; it grows before
  // `handleDatagram` returns the message that revealed the loss.
  std::uint64_t messagesLost() const { return messagesLost_; }

 private:
  std::optional<Bytes> handleParity(ByteView datagram);
  std::optional<Bytes> handleChunk(ByteView datagram);
  void removeBucket(std::size_t bucketIdx);
  void markDelivered(std::uint32_t messageID);

  std::vector<AssemblyBucket> buckets_;  // oldest first
  // One emptied bucket kept for the next message, so its slot tables are not allocated again.
  std::vector<AssemblyBucket> spare_;
  std::optional<std::uint32_t> lastDeliveredMessageID_;
  std::uint64_t messagesLost_ = 0;
};

}  // namespace orvessa

/*
 * Turns each datagram of one multicast port into either a finished message or nothing. Chunk and
 * parity datagrams are sorted by message ID into at most `maxBuckets` buckets, oldest evicted
 * first. Each chunk stored or parity block added triggers a recovery attempt, then a completeness
 * check. `markDelivered` tracks the last delivered ID, counts skipped IDs as lost and drops
 * buckets that have fallen behind. Emptied buckets are parked in `spare_` for reuse.
 */
#include "multicast/ChunkReassembler.h"

#include <algorithm>
#include <cstring>

#include "multicast/MulticastFormat.h"
#include "packets/ByteReader.h"

namespace orvessa {

namespace {

constexpr std::size_t maxChunkCount = MulticastFormat::maxReassembledChunks;
constexpr std::size_t maxPayload = MulticastFormat::maxChunkPayload;

}  // namespace

// Distance is taken modulo 2^32 and includes the last ID itself. Example: last 100, ID 98 gives 2,
// so it is old; ID 101 gives 0xFFFFFFFF, so it is not. With nothing delivered yet, nothing is old.
bool ChunkReassembler::isOld(std::uint32_t messageID) const {
  return lastDeliveredMessageID_ &&
         static_cast<std::uint32_t>(*lastDeliveredMessageID_ - messageID) < oldMessageWindow;
}

std::optional<Bytes> ChunkReassembler::handleDatagram(ByteView datagram) {
  // The strict `>` means every chunk or parity datagram carries at least one payload byte. That
  // byte is what lets a slot length of 0 mean empty. A datagram of exactly header size is passed
  // through whole.
  if (datagram.size() > MulticastFormat::fecHeaderSize &&
      ByteReader::startsWith(datagram, MulticastFormat::fecMagic))
    return handleParity(datagram);
  if (datagram.size() > MulticastFormat::chunkHeaderSize &&
      ByteReader::startsWith(datagram, MulticastFormat::chunkMagic))
    return handleChunk(datagram);
  // Any datagram without a recognised header is copied out as a complete message.
  return Bytes(datagram.begin(), datagram.end());
}

std::optional<Bytes> ChunkReassembler::handleParity(ByteView datagram) {
  const std::uint8_t* p = datagram.data();
  const std::uint32_t messageID = ByteReader::loadU32BE(p + 4);
  const std::size_t groupStart = ByteReader::loadU16BE(p + 8);
  const std::size_t groupLen = ByteReader::loadU16BE(p + 10);
  const std::size_t chunkCount = ByteReader::loadU16BE(p + 12);
  const std::uint16_t xorPayloadLen = ByteReader::loadU16BE(p + 14);
  const ByteView parity = datagram.subspan(MulticastFormat::fecHeaderSize);
  // Groups longer than the format's eight chunks and parity longer than a chunk are not parity
  // any sender makes; refusing them keeps both memory and recovery work bounded.
  if (chunkCount < 2 || chunkCount > maxChunkCount) return std::nullopt;
  if (groupLen < 2 || groupLen > MulticastFormat::fecGroupSize) return std::nullopt;
  if (groupStart + groupLen > chunkCount) return std::nullopt;
  if (parity.size() > maxPayload || isOld(messageID)) return std::nullopt;

  // Parity can open a bucket before any of its chunks arrive. An ID already open with a different
  // chunk count is dropped.
  const auto bucketIdx = getOrCreateBucket(messageID, static_cast<int>(chunkCount));
  if (!bucketIdx) return std::nullopt;
  AssemblyBucket& bucket = buckets_[*bucketIdx];
  const bool known = std::any_of(
      bucket.parityBlocks.begin(), bucket.parityBlocks.end(), [&](const FECParityBlock& block) {
        return std::size_t(block.groupStart) == groupStart &&
               std::size_t(block.groupLen) == groupLen;
      });
  // A repeat of a group already held is ignored, and a bucket never keeps more parity blocks than
  // it has chunks.
  if (!known && bucket.parityBlocks.size() < chunkCount) {
    bucket.parityBlocks.push_back(FECParityBlock{static_cast<int>(groupStart),
                                                 static_cast<int>(groupLen), xorPayloadLen,
                                                 Bytes(parity.begin(), parity.end())});
  }
  attemptFECRecovery(*bucketIdx);
  return finalizeIfComplete(*bucketIdx);
}

std::optional<Bytes> ChunkReassembler::handleChunk(ByteView datagram) {
  const std::uint8_t* p = datagram.data();
  const std::uint32_t messageID = ByteReader::loadU32BE(p + 4);
  const std::size_t index = ByteReader::loadU16BE(p + 8);
  const std::size_t chunkCount = ByteReader::loadU16BE(p + 10);
  const ByteView payload = datagram.subspan(MulticastFormat::chunkHeaderSize);
  // A chunk carries at most 1360 bytes; a larger one is not a chunk of any sender's and would let
  // ten buckets grow to gigabytes.
  if (chunkCount < 1 || chunkCount > maxChunkCount || index >= chunkCount) return std::nullopt;
  if (payload.size() > maxPayload || isOld(messageID)) return std::nullopt;

  // A one-chunk message is delivered at once and never takes a bucket.
  if (chunkCount == 1) {
    markDelivered(messageID);
    return Bytes(payload.begin(), payload.end());
  }
  const auto bucketIdx = getOrCreateBucket(messageID, static_cast<int>(chunkCount));
  if (!bucketIdx) return std::nullopt;
  AssemblyBucket& bucket = buckets_[*bucketIdx];
  // A duplicate chunk is not stored or counted again, yet still triggers the recovery and
  // completeness checks.
  if (!bucket.hasChunk(static_cast<int>(index)))
    bucket.storeChunk(static_cast<int>(index), payload);
  if (!bucket.parityBlocks.empty()) attemptFECRecovery(*bucketIdx);
  return finalizeIfComplete(*bucketIdx);
}

std::optional<std::size_t> ChunkReassembler::getOrCreateBucket(std::uint32_t msgID,
                                                                int chunkCount) {
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    if (buckets_[i].messageID != msgID) continue;
    // Conflicting chunk counts under one ID are refused rather than resizing the bucket.
    if (buckets_[i].chunkCount != chunkCount) return std::nullopt;
    return i;
  }
  // Full: the oldest bucket (index 0) is given up to make room.
  if (buckets_.size() >= maxBuckets) removeBucket(0);
  if (spare_.empty()) {
    buckets_.emplace_back();
  } else {
    buckets_.push_back(std::move(spare_.back()));
    spare_.pop_back();
  }
  buckets_.back().reset(msgID, chunkCount);
  return buckets_.size() - 1;
}

void ChunkReassembler::attemptFECRecovery(std::size_t bucketIdx) {
  AssemblyBucket& bucket = buckets_[bucketIdx];
  bool rebuiltAny = true;
  // Passes repeat while anything was rebuilt, because a rebuilt chunk can leave an overlapping
  // group with just one gap.
  while (rebuiltAny) {
    rebuiltAny = false;
    for (FECParityBlock& block : bucket.parityBlocks) {
      if (block.groupComplete) continue;
      const int end = std::min(bucket.chunkCount, block.groupStart + block.groupLen);
      if (block.groupStart >= end) continue;
      int emptySlots = 0;
      int emptyIndex = 0;
      std::uint16_t lengthXor = 0;
      for (int slot = block.groupStart; slot < end; ++slot) {
        if (bucket.hasChunk(slot)) {
          lengthXor ^= bucket.chunkLength(slot);
        } else {
          emptySlots += 1;
          emptyIndex = slot;
        }
      }
      if (emptySlots == 0) {
        block.groupComplete = true;
        continue;
      }
      if (emptySlots != 1) continue;
      // Example: lengths 1360, 1360 and 700 give `xorPayloadLen` 700. With the third missing,
      // 1360^1360 is 0, and 700^0 rebuilds length 700.
      const std::uint16_t length = block.xorPayloadLen ^ lengthXor;
      // A length of 0 or parity shorter than the length cannot be a real chunk, so that group is
      // left alone.
      if (length == 0 || block.parityPayload.size() < length) continue;

      std::uint8_t* rebuilt = bucket.prepareSlot(emptyIndex, length);
      std::memcpy(rebuilt, block.parityPayload.data(), length);
      for (int slot = block.groupStart; slot < end; ++slot) {
        if (slot == emptyIndex) continue;
        const ByteView other = bucket.chunk(slot);
        // Each other chunk is XORed only over the rebuilt length; longer chunks add nothing past
        // it.
        MulticastFormat::xorInto(rebuilt, other.data(), std::min<std::size_t>(other.size(), length));
      }
      bucket.commitRebuiltChunk(emptyIndex, length);
      block.groupComplete = true;
      rebuiltAny = true;
    }
  }
}

std::optional<Bytes> ChunkReassembler::finalizeIfComplete(std::size_t bucketIdx) {
  AssemblyBucket& bucket = buckets_[bucketIdx];
  if (bucket.receivedChunks != bucket.chunkCount) return std::nullopt;
  const std::uint32_t messageID = bucket.messageID;
  // The message is taken before `removeBucket` moves the bucket into `spare_`. Delivery is marked
  // afterwards, so the bucket is gone before the sweep over old IDs.
  Bytes message = bucket.takeMessage();
  removeBucket(bucketIdx);
  markDelivered(messageID);
  return message;
}

void ChunkReassembler::removeBucket(std::size_t bucketIdx) {
  // At most one emptied bucket is kept; any further ones are destroyed with the erase.
  if (spare_.empty()) spare_.push_back(std::move(buckets_[bucketIdx]));
  buckets_.erase(buckets_.begin() + static_cast<std::ptrdiff_t>(bucketIdx));
}

void ChunkReassembler::markDelivered(std::uint32_t messageID) {
  if (lastDeliveredMessageID_) {
    // A sender numbers its cut messages one by one; a step further than one skipped some. A
    // larger jump is a sender that started its numbers afresh.
    const std::uint32_t step = messageID - *lastDeliveredMessageID_;
    // Example: last delivered 10, now 13 gives step 3, so IDs 11 and 12 count as 2 lost. A step of
    // 4096 or more adds nothing.
    if (step > 1 && step < oldMessageWindow) messagesLost_ += step - 1;
  }
  lastDeliveredMessageID_ = messageID;
  // Walking backwards keeps the indices still to be visited valid while buckets are erased.
  for (std::size_t i = buckets_.size(); i-- > 0;) {
    if (isOld(buckets_[i].messageID)) removeBucket(i);
  }
}

}  // namespace orvessa

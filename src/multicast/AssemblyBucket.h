#pragma once

#include <cstdint>
#include <vector>

#include "multicast/FECParityBlock.h"
#include "packets/Bytes.h"

namespace orvessa {

// One message being rebuilt from its chunk datagrams.
//
// The slots live in one buffer, slot i at i × maxChunkPayload, so a chunk is copied once on
// arrival and a message whose chunks are all full-sized (every message our senders cut) is
// handed over without a second copy. A slot is empty while its length is 0: every chunk and
// every rebuilt chunk holds at least one byte.
struct AssemblyBucket {
  std::uint32_t messageID = 0;
  int chunkCount = 0;
  std::vector<FECParityBlock> parityBlocks;  // in arrival order
  int receivedChunks = 0;
  std::size_t totalBytes = 0;

  // Empties the bucket for a new message, keeping the capacity it already has.
  void reset(std::uint32_t newMessageID, int newChunkCount);

  bool hasChunk(int index) const { return chunkLengths_[index] != 0; }
  std::uint16_t chunkLength(int index) const { return chunkLengths_[index]; }
  ByteView chunk(int index) const;

  // Fills an empty slot; the payload is 1...maxChunkPayload bytes.
  void storeChunk(int index, ByteView payload);
  // Makes room for a rebuilt chunk of `length` bytes in an empty slot and returns where it goes;
  // `commitRebuiltChunk` then counts it.
  std::uint8_t* prepareSlot(int index, std::size_t length);
  void commitRebuiltChunk(int index, std::uint16_t length);

  // Joins the slots in index order into the message. The bucket is empty afterwards.
  Bytes takeMessage();

 private:
  Bytes data_;
  std::vector<std::uint16_t> chunkLengths_;
};

}  // namespace orvessa

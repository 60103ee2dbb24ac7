#include "multicast/AssemblyBucket.h"

#include <cstring>

#include "multicast/MulticastFormat.h"

namespace orvessa {

namespace {
constexpr std::size_t slotWidth = MulticastFormat::maxChunkPayload;
}

void AssemblyBucket::reset(std::uint32_t newMessageID, int newChunkCount) {
  messageID = newMessageID;
  chunkCount = newChunkCount;
  parityBlocks.clear();
  receivedChunks = 0;
  totalBytes = 0;
  data_.clear();
  // Reserved, not filled: pages of a large message are touched only as its chunks arrive.
  data_.reserve(std::size_t(newChunkCount) * slotWidth);
  chunkLengths_.assign(std::size_t(newChunkCount), 0);
}

ByteView AssemblyBucket::chunk(int index) const {
  return ByteView(data_.data() + std::size_t(index) * slotWidth, chunkLengths_[index]);
}

std::uint8_t* AssemblyBucket::prepareSlot(int index, std::size_t length) {
  const std::size_t offset = std::size_t(index) * slotWidth;
  if (data_.size() < offset + length) data_.resize(offset + length);
  return data_.data() + offset;
}

void AssemblyBucket::storeChunk(int index, ByteView payload) {
  const std::size_t offset = std::size_t(index) * slotWidth;
  if (data_.size() == offset) {
    // Chunks in order: append, one copy and no zero-filling.
    data_.insert(data_.end(), payload.begin(), payload.end());
  } else {
    std::memcpy(prepareSlot(index, payload.size()), payload.data(), payload.size());
  }
  chunkLengths_[index] = static_cast<std::uint16_t>(payload.size());
  receivedChunks += 1;
  totalBytes += payload.size();
}

void AssemblyBucket::commitRebuiltChunk(int index, std::uint16_t length) {
  chunkLengths_[index] = length;
  receivedChunks += 1;
  totalBytes += length;
}

Bytes AssemblyBucket::takeMessage() {
  // Slots shorter than the slot width (only a foreign sender's, or the last one) leave gaps that
  // are closed here, in place.
  std::size_t written = 0;
  for (int i = 0; i < chunkCount; ++i) {
    const std::size_t offset = std::size_t(i) * slotWidth;
    const std::size_t length = chunkLengths_[i];
    if (offset != written) std::memmove(data_.data() + written, data_.data() + offset, length);
    written += length;
  }
  data_.resize(written);
  Bytes message = std::move(data_);
  data_ = Bytes();
  chunkLengths_.clear();
  parityBlocks.clear();
  receivedChunks = 0;
  totalBytes = 0;
  return message;
}

}  // namespace orvessa

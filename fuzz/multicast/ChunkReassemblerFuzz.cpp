// Sequences of datagrams into the reassembler: chunks and parity of plausible messages (so that
// real repairs happen), malformed and foreign datagrams, and 64 KiB ones. Nothing may crash or
// read out of bounds, the bucket count never exceeds ten, and every answer must equal that of a
// plain model written straight from the format's rules (slots as separate buffers, every parity
// block counted on every pass), which checks the slot layout, the skipping of complete groups,
// the gap closing of uneven chunks and the buckets' order.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "multicast/ChunkReassembler.h"
#include "multicast/MulticastFormat.h"
#include "packets/ByteReader.h"
#include "packets/ByteWriter.h"

namespace {

using orvessa::ByteReader;
using orvessa::Bytes;
using orvessa::ByteView;
using orvessa::ByteWriter;
using orvessa::MulticastFormat;

// A plain reassembler written straight from the format's rules, run side by side with the real
// one. It holds its buckets in creation order, at most ten at a time.
class ModelReassembler {
 public:
  // One parity block as received. xorLen is the XOR of the lengths of the group's chunks, and
  // parity is the XOR of their bytes.
  struct Block {
    int groupStart;
    int groupLen;
    std::uint16_t xorLen;
    Bytes parity;
  };
  // One message in assembly: one optional slot per chunk index, with received counting the filled
  // slots.
  struct Bucket {
    std::uint32_t id;
    int count;
    std::vector<std::optional<Bytes>> chunks;
    std::vector<Block> blocks;
    int received = 0;
  };

  // Returns the whole message once it is complete, and nullopt while waiting or on refusal. A
  // datagram with neither magic comes back unchanged.
  std::optional<Bytes> handle(ByteView d) {
    const ByteReader in(d);
    // Parity layout: id at 4, groupStart at 8, groupLen at 10, count at 12, xorLen at 14, parity
    // from 16. Needing 17 bytes means at least one parity byte.
    if (d.size() >= 17 && in.startsWith("FZFE")) {
      const std::uint32_t id = in.u32be(4);
      const int groupStart = in.u16be(8), groupLen = in.u16be(10), count = in.u16be(12);
      const ByteView parity = in.from(16);
      // The group must lie inside the message: with count 5, groupStart 4 and groupLen 2 give 6 >
      // 5, so the block is refused.
      if (count < 2 || count > 4096 || groupLen < 2 || groupLen > 8 ||
          groupStart + groupLen > count || old(id) || parity.size() > 1360)
        return std::nullopt;
      Bucket* bucket = find(id, count);
      if (!bucket) return std::nullopt;
      // A second block for the same group is dropped, and a bucket keeps at most count blocks.
      bool known = false;
      for (const Block& b : bucket->blocks)
        known = known || (b.groupStart == groupStart && b.groupLen == groupLen);
      if (!known && bucket->blocks.size() < std::size_t(count))
        bucket->blocks.push_back({groupStart, groupLen, in.u16be(14), Bytes(parity.begin(), parity.end())});
      recover(*bucket);
      return finalize(*bucket);
    }
    // Chunk layout: id at 4, index at 8, count at 10, payload from 12. Needing 13 bytes means a
    // non-empty payload.
    if (d.size() >= 13 && in.startsWith("FZMC")) {
      const std::uint32_t id = in.u32be(4);
      const int index = in.u16be(8), count = in.u16be(10);
      const ByteView payload = in.from(12);
      if (count < 1 || count > 4096 || index >= count || old(id) || payload.size() > 1360)
        return std::nullopt;
      // A one-chunk message is delivered at once and never takes a bucket.
      if (count == 1) {
        delivered(id);
        return Bytes(payload.begin(), payload.end());
      }
      Bucket* bucket = find(id, count);
      if (!bucket) return std::nullopt;
      // A repeated chunk keeps the first copy and is not counted again.
      if (!bucket->chunks[index]) {
        bucket->chunks[index] = Bytes(payload.begin(), payload.end());
        bucket->received += 1;
      }
      if (!bucket->blocks.empty()) recover(*bucket);
      return finalize(*bucket);
    }
    return Bytes(d.begin(), d.end());
  }

  std::vector<Bucket> buckets;
  std::optional<std::uint32_t> last;

 private:
  // True for an id from last back to 4095 below it, in wrapping arithmetic. With last 2, id
  // 0xFFFFFFFE gives 4, so it is old; with last 10, id 11 gives 0xFFFFFFFF, so it is not.
  bool old(std::uint32_t id) const { return last && std::uint32_t(*last - id) < 4096; }

  // A known id with another count is refused rather than reset. A new id evicts the oldest bucket
  // when ten are held.
  Bucket* find(std::uint32_t id, int count) {
    for (Bucket& b : buckets)
      if (b.id == id) return b.count == count ? &b : nullptr;
    if (buckets.size() >= 10) buckets.erase(buckets.begin());
    buckets.push_back({id, count, std::vector<std::optional<Bytes>>(count), {}, 0});
    return &buckets.back();
  }

  // Passes repeat until one rebuilds nothing, since a rebuilt chunk can leave another group with a
  // single gap. Every block is tried on every pass.
  void recover(Bucket& bucket) {
    for (;;) {
      bool rebuilt = false;
      for (const Block& block : bucket.blocks) {
        const int end = std::min(bucket.count, block.groupStart + block.groupLen);
        if (block.groupStart >= end) continue;
        int empty = 0, missing = 0;
        std::uint16_t lengths = 0;
        for (int s = block.groupStart; s < end; ++s) {
          if (bucket.chunks[s]) {
            lengths ^= std::uint16_t(bucket.chunks[s]->size());
          } else {
            ++empty;
            missing = s;
          }
        }
        // XOR can restore only a group missing exactly one chunk.
        if (empty != 1) continue;
        // Present lengths 5 and 3 with xorLen 5^3^4 = 2 give 2^5^3 = 4 for the missing chunk.
        const std::size_t length = std::uint16_t(block.xorLen ^ lengths);
        if (length == 0 || block.parity.size() < length) continue;
        Bytes chunk(block.parity.begin(), block.parity.begin() + length);
        for (int s = block.groupStart; s < end; ++s) {
          if (s == missing) continue;
          const Bytes& other = *bucket.chunks[s];
          // A shorter chunk XORs only its own bytes, as if zero-padded to the parity's length.
          for (std::size_t i = 0; i < std::min(other.size(), length); ++i) chunk[i] ^= other[i];
        }
        bucket.chunks[missing] = std::move(chunk);
        bucket.received += 1;
        rebuilt = true;
      }
      if (!rebuilt) return;
    }
  }

  // Joins the slots in index order once all are filled. It then removes the bucket and records the
  // delivery.
  std::optional<Bytes> finalize(Bucket& bucket) {
    if (bucket.received != bucket.count) return std::nullopt;
    Bytes message;
    for (const auto& chunk : bucket.chunks) message.insert(message.end(), chunk->begin(), chunk->end());
    const std::uint32_t id = bucket.id;
    // The bucket's index comes from its address; the reference dangles after this, which is why id
    // was copied first.
    buckets.erase(buckets.begin() + (&bucket - buckets.data()));
    delivered(id);
    return message;
  }

  // Any bucket whose id is now old is dropped along with the delivered one.
  void delivered(std::uint32_t id) {
    last = id;
    std::erase_if(buckets, [&](const Bucket& b) { return old(b.id); });
  }
};

// The chunks of a plausible message follow from its ID: its chunk count, a chunk width (mostly
// small, to keep runs fast; sometimes the full 1360) and a shorter last chunk.
int plannedCount(std::uint32_t id) { return 1 + int(id % 12); }

// Every chunk follows from the id and index alone, so parity built here matches chunks sent
// separately. The last chunk is 1 + id % width bytes, so it is never longer than the others.
Bytes plannedChunk(std::uint32_t id, int index) {
  const std::size_t width = (id & 0x10) ? 1360 : 1 + (id * 2654435761u >> 20) % 64;
  const std::size_t length = index == plannedCount(id) - 1 ? 1 + id % width : width;
  Bytes chunk(length);
  for (std::size_t k = 0; k < length; ++k) chunk[k] = std::uint8_t(id * 31 + index * 17 + k);
  return chunk;
}

Bytes chunkDatagram(std::uint32_t id, int index, int count, ByteView payload) {
  ByteWriter out;
  out.magic("FZMC").u32be(id).u16be(std::uint16_t(index)).u16be(std::uint16_t(count)).bytes(payload);
  return out.take();
}

// The parity is as long as the group's longest chunk. A group running past count covers only the
// slots below count.
Bytes parityDatagram(std::uint32_t id, int groupStart, int groupLen, int count) {
  Bytes parity;
  std::uint16_t lengths = 0;
  for (int i = groupStart; i < std::min(groupStart + groupLen, count); ++i) {
    const Bytes chunk = plannedChunk(id, i);
    if (parity.size() < chunk.size()) parity.resize(chunk.size());
    MulticastFormat::xorInto(parity.data(), chunk.data(), chunk.size());
    lengths ^= std::uint16_t(chunk.size());
  }
  ByteWriter out;
  out.magic("FZFE").u32be(id).u16be(std::uint16_t(groupStart)).u16be(std::uint16_t(groupLen))
      .u16be(std::uint16_t(count)).u16be(lengths).bytes(parity);
  return out.take();
}

// Ids fall within 25 of base, so messages overlap in buckets and the old check fires. Of the 41
// choices, 5 give plausible parity and 32 give plausible chunks.
Bytes nextDatagram(FuzzedDataProvider& input, std::uint32_t base) {
  const std::uint32_t id = base + input.ConsumeIntegralInRange<std::uint32_t>(0, 24);
  switch (input.ConsumeIntegralInRange(0, 40)) {
    case 0: {  // anything at all
      const std::string bytes = input.ConsumeRandomLengthString(80);
      return Bytes(bytes.begin(), bytes.end());
    }
    case 1: {  // a chunk with any header and any payload size around the limit
      const auto index = input.ConsumeIntegral<std::uint16_t>();
      const auto count = input.ConsumeIntegral<std::uint16_t>();
      const Bytes payload(input.ConsumeIntegralInRange<std::size_t>(1, 1400), 0x5A);
      return chunkDatagram(id, index, count, payload);
    }
    case 2: {  // parity with any header
      ByteWriter out;
      out.magic("FZFE").u32be(id).u16be(input.ConsumeIntegral<std::uint16_t>())
          .u16be(input.ConsumeIntegral<std::uint16_t>()).u16be(input.ConsumeIntegral<std::uint16_t>())
          .u16be(input.ConsumeIntegral<std::uint16_t>())
          .zeros(input.ConsumeIntegralInRange<std::size_t>(1, 1400));
      return out.take();
    }
    case 3: {  // a 64 KiB datagram of either kind
      // 65507 is the largest UDP payload over IPv4.
      Bytes big = input.ConsumeBool() ? chunkDatagram(id, 0, 2, {}) : parityDatagram(id, 0, 2, 2);
      big.resize(65507, 0xEE);
      return big;
    }
    case 4:
    case 5:
    case 6:
    case 7:
    case 8: {  // parity of a plausible message, sometimes over a group of the wrong size
      const int count = plannedCount(id);
      const int groupStart = input.ConsumeIntegralInRange(0, count - 1);
      // 1 to 9 straddles the accepted 2 to 8.
      const int groupLen = input.ConsumeIntegralInRange(1, 9);
      return parityDatagram(id, groupStart, groupLen, count);
    }
    default: {  // a chunk of a plausible message, sometimes claiming another count
      int count = plannedCount(id);
      const int index = input.ConsumeIntegralInRange(0, count - 1);
      // 0 to 4097 straddles the accepted 1 to 4096, and a changed count also tests find's refusal.
      if (input.ConsumeIntegralInRange(0, 15) == 0) count = input.ConsumeIntegralInRange(0, 4097);
      return chunkDatagram(id, index, count, plannedChunk(id, index));
    }
  }
}

}  // namespace

// The first four bytes set base. Each datagram then goes to both reassemblers, and their answers,
// bucket lists (in order) and last delivered id must agree.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint32_t base = input.ConsumeIntegral<std::uint32_t>();
  orvessa::ChunkReassembler reassembler;
  ModelReassembler model;
  while (input.remaining_bytes() > 0) {
    const Bytes datagram = nextDatagram(input, base);
    const auto got = reassembler.handleDatagram(datagram);
    const auto expected = model.handle(datagram);
    if (got != expected) __builtin_trap();
    if (reassembler.buckets().size() > orvessa::ChunkReassembler::maxBuckets) __builtin_trap();
    if (reassembler.buckets().size() != model.buckets.size()) __builtin_trap();
    for (std::size_t i = 0; i < model.buckets.size(); ++i) {
      const auto& real = reassembler.buckets()[i];
      const auto& plain = model.buckets[i];
      if (real.messageID != plain.id || real.receivedChunks != plain.received ||
          real.parityBlocks.size() != plain.blocks.size())
        __builtin_trap();
    }
    if (reassembler.lastDeliveredMessageID() != model.last) __builtin_trap();
  }
  return 0;
}

/*
 * Checks ChunkReassembler, which turns the datagrams from MulticastFormat::cutIntoDatagrams
 * ("FZMC" chunks and "FZFE" XOR parity) back into whole messages. Local helpers cut real messages,
 * build single chunk or parity datagrams by hand and drop chosen chunks. The tests feed datagrams
 * in various orders and with losses, then check what is delivered and which buckets remain. They
 * cover repair of a single loss, the count of lost messages, the window of old message IDs and its
 * wrap, the cap on open buckets, and malformed input. The last test calls the bucket steps
 * directly.
 */
#include "multicast/ChunkReassembler.h"

#include <gtest/gtest.h>

#include "multicast/MulticastFormat.h"
#include "packets/ByteReader.h"
#include "packets/ByteTestHelpers.h"
#include "packets/ByteWriter.h"

namespace {

using orvessa::ByteReader;
using orvessa::Bytes;
using orvessa::ByteView;
using orvessa::ByteWriter;
using orvessa::ChunkReassembler;
using orvessa::MulticastFormat;
using orvessa::test::asciiBytes;
using orvessa::test::concat;
using orvessa::test::countingBytes;

// Each message begins with the "FZHV" magic, followed by counting bytes, so different sizes or
// seeds give different content; `size` must be at least 4.
Bytes videoMessage(std::size_t size, std::uint8_t seed = 3) {
  return concat(asciiBytes("FZHV"), countingBytes(size - 4, seed));
}

// Keeps only each datagram's bytes, in the order the cutter yields them, with chunks and parity
// interleaved as it places them.
std::vector<Bytes> cutMessage(const Bytes& message, std::uint32_t messageID) {
  std::vector<Bytes> out;
  for (auto& datagram : MulticastFormat::cutIntoDatagrams(message, messageID))
    out.push_back(std::move(datagram.bytes));
  return out;
}

bool isChunk(const Bytes& datagram) { return ByteReader(datagram).startsWith("FZMC"); }
bool isParity(const Bytes& datagram) { return ByteReader(datagram).startsWith("FZFE"); }
// The index sits at offset 8, after the 4-byte magic and the 4-byte message ID.
int chunkIndex(const Bytes& datagram) { return ByteReader(datagram).u16be(8); }

// Chunk layout: magic, big-endian 32-bit ID, 16-bit index, 16-bit chunk count, then the payload,
// so the header is 12 bytes.
Bytes chunkDatagram(std::uint32_t id, int index, int count, ByteView payload) {
  ByteWriter out;
  out.magic("FZMC").u32be(id).u16be(index).u16be(count).bytes(payload);
  return out.take();
}

// A parity datagram over the given payloads, built the way the format defines it.
Bytes parityDatagram(std::uint32_t id, int groupStart, int count,
                     const std::vector<Bytes>& payloads) {
  // The parity block is as long as the longest payload, and shorter payloads act as zero-padded.
  // XOR-ing the lengths lets a receiver recover a lost chunk's exact length: lengths 5 and 7 give
  // 5^7 = 2, and knowing 7, 2^7 gives back 5.
  std::size_t longest = 0;
  std::uint16_t lengthXor = 0;
  for (const Bytes& p : payloads) {
    longest = std::max(longest, p.size());
    lengthXor ^= static_cast<std::uint16_t>(p.size());
  }
  Bytes parity(longest, 0);
  for (const Bytes& p : payloads)
    for (std::size_t i = 0; i < p.size(); ++i) parity[i] ^= p[i];
  ByteWriter out;
  // Parity header layout: magic at 0, ID at 4, group start at 8, group length at 10, chunk count
  // at 12, length XOR at 14, then the parity bytes. The malformed-datagram test overwrites fields
  // at these offsets.
  out.magic("FZFE").u32be(id).u16be(groupStart).u16be(static_cast<int>(payloads.size()))
      .u16be(count).u16be(lengthXor).bytes(parity);
  return out.take();
}

// Feeds every datagram and collects what is delivered.
std::vector<Bytes> feed(ChunkReassembler& reassembler, const std::vector<Bytes>& datagrams) {
  std::vector<Bytes> delivered;
  for (const Bytes& datagram : datagrams)
    if (auto message = reassembler.handleDatagram(datagram)) delivered.push_back(std::move(*message));
  return delivered;
}

std::vector<Bytes> without(std::vector<Bytes> datagrams, std::initializer_list<int> chunkIndices) {
  // Only chunk datagrams with a listed index are removed, so every parity datagram stays in the
  // stream.
  std::erase_if(datagrams, [&](const Bytes& d) {
    return isChunk(d) && std::find(chunkIndices.begin(), chunkIndices.end(), chunkIndex(d)) !=
                             chunkIndices.end();
  });
  return datagrams;
}

std::vector<std::uint32_t> bucketIDs(const ChunkReassembler& reassembler) {
  std::vector<std::uint32_t> ids;
  for (const auto& bucket : reassembler.buckets()) ids.push_back(bucket.messageID);
  return ids;
}

TEST(ChunkReassemblerTest, CutMessagesComeBackWholeOnce) {
  // Sizes are chosen around 1360 bytes per chunk. A size of 4 is just the magic, 1360 fills
  // exactly one chunk, 1361 spills one byte into a second chunk, and the larger sizes span several
  // parity groups.
  for (const std::size_t size : {4u, 1360u, 1361u, 3000u, 8u * 1360 + 10, 100u * 1360 - 17}) {
    SCOPED_TRACE(size);
    ChunkReassembler reassembler;
    const Bytes message = videoMessage(size);
    // The parity datagram that follows the last chunk finds the message delivered and opens no
    // bucket for it again.
    EXPECT_EQ(feed(reassembler, cutMessage(message, 500)), std::vector<Bytes>{message});
    EXPECT_TRUE(reassembler.buckets().empty());
    EXPECT_EQ(reassembler.lastDeliveredMessageID(), 500u);
  }
}

TEST(ChunkReassemblerTest, OtherDatagramsAreWholeMessages) {
  ChunkReassembler reassembler;
  // Both have a chunk or parity magic but no bytes past a 12- or 16-byte header, so they come back
  // whole, like foreign and empty datagrams.
  const Bytes shortParity = concat(asciiBytes("FZFE"), countingBytes(12));  // 16 bytes
  const Bytes shortChunk = concat(asciiBytes("FZMC"), countingBytes(8));    // 12 bytes
  for (const Bytes& whole : {asciiBytes("APAU and more"), shortParity, shortChunk, Bytes{}})
    EXPECT_EQ(reassembler.handleDatagram(whole), whole);
}

TEST(ChunkReassemblerTest, ParityRebuildsALostChunkInAnyPositionWithItsExactLength) {
  // Eleven chunks: a full group of eight, then a group of three whose last chunk is short.
  const Bytes message = videoMessage(10 * 1360 + 77);
  const auto datagrams = cutMessage(message, 9);
  for (int lost = 0; lost < 11; ++lost) {
    SCOPED_TRACE(lost);
    ChunkReassembler reassembler;
    // Each single loss is rebuilt, including the short last chunk, whose 77-byte length comes from
    // the length XOR.
    EXPECT_EQ(feed(reassembler, without(datagrams, {lost})), std::vector<Bytes>{message});
  }
  // One loss in each group at once.
  ChunkReassembler reassembler;
  // Chunk 3 lies in the first group of eight and chunk 10 in the second, so each group has only
  // one loss to repair.
  EXPECT_EQ(feed(reassembler, without(datagrams, {3, 10})), std::vector<Bytes>{message});
}

TEST(ChunkReassemblerTest, TwoLossesInAGroupLoseTheMessageUntilANewerOneCompletes) {
  ChunkReassembler reassembler;
  const auto first = cutMessage(videoMessage(3000), 20);
  // 3000 bytes make three chunks (1360, 1360, 280) in one group. With two of them lost, one parity
  // block cannot rebuild both, so nothing is delivered and bucket 20 stays open.
  EXPECT_TRUE(feed(reassembler, without(first, {0, 2})).empty());
  EXPECT_EQ(bucketIDs(reassembler), std::vector<std::uint32_t>{20});

  const Bytes second = videoMessage(2000, 9);
  // Delivering 21 discards bucket 20 because it has the lower ID.
  EXPECT_EQ(feed(reassembler, cutMessage(second, 21)), std::vector<Bytes>{second});
  EXPECT_TRUE(reassembler.buckets().empty());
  // The late chunks of the abandoned message are old now.
  EXPECT_TRUE(feed(reassembler, first).empty());
  EXPECT_TRUE(reassembler.buckets().empty());
  EXPECT_EQ(reassembler.messagesLost(), 0u) << "message 20 was never delivered first";
}

TEST(ChunkReassemblerTest, MessagesLostAreCountedWhenTheNextMessageIsDelivered) {
  ChunkReassembler reassembler;
  // The message content is seeded by its ID, so each message differs.
  const auto feedWhole = [&reassembler](std::uint32_t id) {
    return feed(reassembler, cutMessage(videoMessage(3000, static_cast<std::uint8_t>(id)), id));
  };
  EXPECT_EQ(feedWhole(30).size(), 1u);
  EXPECT_EQ(feedWhole(31).size(), 1u);
  EXPECT_EQ(reassembler.messagesLost(), 0u);
  // 32 given up incomplete, 33 lost altogether: both known once 34 comes.
  EXPECT_TRUE(feed(reassembler, without(cutMessage(videoMessage(3000), 32), {0, 1})).empty());
  EXPECT_EQ(reassembler.messagesLost(), 0u) << "32 may still come";
  EXPECT_EQ(feedWhole(34).size(), 1u);
  // The jump from the last delivered 31 to 34 skips 32 and 33, giving 2.
  EXPECT_EQ(reassembler.messagesLost(), 2u);
  // Messages sent whole carry no number and change nothing; a sender that starts its numbers
  // afresh far away is no loss.
  EXPECT_EQ(reassembler.handleDatagram(asciiBytes("FZHV small")), asciiBytes("FZHV small"));
  EXPECT_EQ(feedWhole(35).size(), 1u);
  EXPECT_EQ(feedWhole(900000).size(), 1u);
  EXPECT_EQ(reassembler.messagesLost(), 2u);
  // Across the wrap of the numbers.
  EXPECT_EQ(feedWhole(0xFFFFFFFF).size(), 1u);
  EXPECT_EQ(feedWhole(1).size(), 1u);
  EXPECT_EQ(reassembler.messagesLost(), 3u);
}

TEST(ChunkReassemblerTest, ParityArrivingFirstOpensTheBucket) {
  ChunkReassembler reassembler;
  const Bytes message = videoMessage(5 * 1360);
  auto datagrams = without(cutMessage(message, 77), {2});
  // stable_partition moves the parity datagrams to the front, keeping their order, so datagrams[0]
  // is a parity datagram. 5 × 1360 bytes is five chunks in one group.
  std::stable_partition(datagrams.begin(), datagrams.end(), isParity);
  ASSERT_FALSE(reassembler.handleDatagram(datagrams[0]));
  ASSERT_EQ(reassembler.buckets().size(), 1u);
  EXPECT_EQ(reassembler.buckets()[0].parityBlocks.size(), 1u);
  EXPECT_EQ(reassembler.buckets()[0].receivedChunks, 0);
  datagrams.erase(datagrams.begin());
  // The rest includes the parity for chunk 2's group, which rebuilds the chunk that was dropped.
  EXPECT_EQ(feed(reassembler, datagrams), std::vector<Bytes>{message});
}

TEST(ChunkReassemblerTest, RepeatedChunksAndParityChangeNothing) {
  ChunkReassembler reassembler;
  // Four chunks of 1360 bytes each.
  const auto datagrams = cutMessage(videoMessage(4 * 1360), 5);  // chunks 0-3, then parity
  const Bytes& parity = datagrams[4];
  reassembler.handleDatagram(parity);
  reassembler.handleDatagram(parity);
  reassembler.handleDatagram(datagrams[0]);
  reassembler.handleDatagram(datagrams[0]);
  ASSERT_EQ(reassembler.buckets().size(), 1u);
  const auto& bucket = reassembler.buckets()[0];
  EXPECT_EQ(bucket.parityBlocks.size(), 1u);
  // The duplicate chunk adds neither a count nor bytes: one chunk gives 1360.
  EXPECT_EQ(bucket.receivedChunks, 1);
  EXPECT_EQ(bucket.totalBytes, 1360u);
}

TEST(ChunkReassemblerTest, IDsUpTo4095BelowTheLastDeliveredAreOld) {
  const std::uint32_t last = 5000;
  // IDs from last - 4095 up to last itself count as old. IDs at last - 4096 or lower, and any
  // above last, are accepted.
  const std::pair<std::uint32_t, bool> cases[] = {
      {last, false},        {last - 1, false},    {last - 4095, false},
      {last - 4096, true},  {last + 1, true},     {last + 100000, true},
  };
  for (const auto& [id, accepted] : cases) {
    SCOPED_TRACE(id);
    ChunkReassembler reassembler;
    // A count of 1 completes at once, which sets the last delivered ID to 5000.
    ASSERT_TRUE(reassembler.handleDatagram(chunkDatagram(last, 0, 1, asciiBytes("x"))));
    EXPECT_EQ(reassembler.handleDatagram(chunkDatagram(id, 0, 1, asciiBytes("y"))).has_value(),
              accepted);
    // Chunks of longer messages and parity follow the same rule: an old one opens no bucket.
    ChunkReassembler other;
    ASSERT_TRUE(other.handleDatagram(chunkDatagram(last, 0, 1, asciiBytes("x"))));
    // A count of 3 makes this chunk open a bucket instead of delivering. The parity covers chunks
    // 1 and 2 of the same message, so both land in one bucket.
    other.handleDatagram(chunkDatagram(id, 0, 3, asciiBytes("z")));
    other.handleDatagram(parityDatagram(id, 1, 3, {asciiBytes("v"), asciiBytes("w")}));
    EXPECT_EQ(bucketIDs(other), accepted ? std::vector<std::uint32_t>{id}
                                         : std::vector<std::uint32_t>{});
  }
}

TEST(ChunkReassemblerTest, MessageIDsContinueAcrossTheWrap) {
  ChunkReassembler reassembler;
  const Bytes a = videoMessage(3000, 1);
  const Bytes b = videoMessage(3000, 2);
  EXPECT_EQ(feed(reassembler, cutMessage(a, 0xFFFFFFFF)), std::vector<Bytes>{a});
  EXPECT_EQ(feed(reassembler, cutMessage(b, 0)), std::vector<Bytes>{b});
  EXPECT_TRUE(reassembler.isOld(0xFFFFFFFF));
  // 0 minus 4095 wraps to 0xFFFFF001. 0xFFFFF000 is 4096 below, just outside the window.
  EXPECT_TRUE(reassembler.isOld(0xFFFFF001));  // 4095 below 0
  EXPECT_FALSE(reassembler.isOld(0xFFFFF000));
}

TEST(ChunkReassemblerTest, TheEleventhMessageEvictsTheOldestBucket) {
  ChunkReassembler reassembler;
  // Each message gets only the first of its two chunks, so eleven buckets stay incomplete; only
  // ten are kept, and opening the eleventh evicts message 1's.
  for (std::uint32_t id = 1; id <= 11; ++id)
    reassembler.handleDatagram(chunkDatagram(id, 0, 2, asciiBytes("a")));
  EXPECT_EQ(bucketIDs(reassembler),
            (std::vector<std::uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // Message 1 starts again from nothing: its second chunk alone does not complete it.
  EXPECT_FALSE(reassembler.handleDatagram(chunkDatagram(1, 1, 2, asciiBytes("b"))));
  EXPECT_EQ(bucketIDs(reassembler),
            (std::vector<std::uint32_t>{3, 4, 5, 6, 7, 8, 9, 10, 11, 1}));
}

TEST(ChunkReassemblerTest, DeliveryDiscardsOlderIncompleteMessagesOnly) {
  ChunkReassembler reassembler;
  // Buckets for 10, 20 and 15 are opened in that order. Completing 15 drops 10, whose ID is lower,
  // and keeps 20.
  reassembler.handleDatagram(chunkDatagram(10, 0, 2, asciiBytes("a")));
  reassembler.handleDatagram(chunkDatagram(20, 0, 2, asciiBytes("b")));
  reassembler.handleDatagram(chunkDatagram(15, 0, 2, asciiBytes("c")));
  EXPECT_EQ(reassembler.handleDatagram(chunkDatagram(15, 1, 2, asciiBytes("d"))), asciiBytes("cd"));
  EXPECT_EQ(bucketIDs(reassembler), std::vector<std::uint32_t>{20});
}

TEST(ChunkReassemblerTest, MalformedChunkAndParityDatagramsAreDropped) {
  const Bytes payload = asciiBytes("abc");
  const Bytes twoPayloads = parityDatagram(3, 0, 4, {payload, payload});
  // Overwrites one big-endian 16-bit field at the given offset, using the parity layout: 8 is
  // group start, 10 is group length, 12 is chunk count.
  const auto withField = [&](Bytes datagram, std::size_t offset, std::uint16_t value) {
    datagram[offset] = static_cast<std::uint8_t>(value >> 8);
    datagram[offset + 1] = static_cast<std::uint8_t>(value);
    return datagram;
  };
  struct Case {
    const char* name;
    Bytes datagram;
  };
  // Counts must lie in 1 to 4096, indices must be below the count, and payloads at most 1360
  // bytes. A parity group must fit inside the count: start 3 plus length 2 runs past a count of 4.
  // For the group length of 9, the count is raised to 20 so that only the length is out of range.
  const Case cases[] = {
      {"chunk count 4097", chunkDatagram(3, 0, 4097, payload)},
      {"chunk count 0", chunkDatagram(3, 0, 0, payload)},
      {"index equals count", chunkDatagram(3, 4, 4, payload)},
      {"chunk longer than 1360", chunkDatagram(3, 0, 4, Bytes(1361, 1))},
      {"parity groupLen 1", withField(twoPayloads, 10, 1)},
      {"parity groupLen 9", withField(withField(twoPayloads, 10, 9), 12, 20)},
      {"parity past the count", withField(twoPayloads, 8, 3)},
      {"parity count 1", withField(withField(twoPayloads, 10, 1), 12, 1)},
      {"parity count 4097", withField(twoPayloads, 12, 4097)},
      {"parity longer than 1360", parityDatagram(3, 0, 4, {Bytes(1361, 1), payload})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkReassembler reassembler;
    EXPECT_FALSE(reassembler.handleDatagram(c.datagram));
    EXPECT_TRUE(reassembler.buckets().empty());
  }
}

TEST(ChunkReassemblerTest, AMessageKeepsNoMoreParityBlocksThanItHasChunks) {
  ChunkReassembler reassembler;
  const Bytes a = asciiBytes("a");
  // Six distinct groups over four chunks, none of which has arrived.
  const std::pair<int, int> groups[] = {{0, 2}, {1, 2}, {2, 2}, {0, 3}, {1, 3}, {0, 4}};
  // These six parity datagrams cover distinct groups of a four-chunk message.
  for (const auto& [start, length] : groups)
    reassembler.handleDatagram(parityDatagram(6, start, 4, std::vector<Bytes>(length, a)));
  ASSERT_EQ(reassembler.buckets().size(), 1u);
  EXPECT_EQ(reassembler.buckets()[0].parityBlocks.size(), 4u);
}

TEST(ChunkReassemblerTest, AChunkCountThatDisagreesWithTheBucketIsDropped) {
  ChunkReassembler reassembler;
  // This opens bucket 4 with a count of 3. A later chunk claiming a count of 2 is dropped and
  // leaves the bucket unchanged.
  reassembler.handleDatagram(chunkDatagram(4, 0, 3, asciiBytes("a")));
  EXPECT_FALSE(reassembler.handleDatagram(chunkDatagram(4, 1, 2, asciiBytes("b"))));
  ASSERT_EQ(reassembler.buckets().size(), 1u);
  EXPECT_EQ(reassembler.buckets()[0].chunkCount, 3);
  EXPECT_EQ(reassembler.buckets()[0].receivedChunks, 1);
}

TEST(ChunkReassemblerTest, UnevenChunksJoinInOrderAndRepairAcrossOverlappingGroups) {
  // A sender that cuts unevenly: three chunks of 5, 7 and 3 bytes.
  const std::vector<Bytes> payloads = {asciiBytes("aaaaa"), asciiBytes("bbbbbbb"),
                                       asciiBytes("ccc")};
  const Bytes whole = asciiBytes("aaaaabbbbbbbccc");
  {
    ChunkReassembler reassembler;
    // Chunks are joined by index, not by arrival order, and uneven lengths concatenate to 5 + 7 +
    // 3 = 15 bytes.
    EXPECT_EQ(feed(reassembler, {chunkDatagram(1, 2, 3, payloads[2]),
                                 chunkDatagram(1, 0, 3, payloads[0]),
                                 chunkDatagram(1, 1, 3, payloads[1])}),
              std::vector<Bytes>{whole});
  }
  // Only chunk 2 arrives. Parity over {0, 1} comes first and cannot help yet; parity over {1, 2}
  // rebuilds chunk 1, and a second pass then rebuilds chunk 0 from the first block.
  ChunkReassembler reassembler;
  // The length XORs are 5^7 = 2 for group {0, 1} and 7^3 = 4 for group {1, 2}. With chunk 2 (3
  // bytes) known, chunk 1's length is 4^3 = 7, and then chunk 0's is 2^7 = 5.
  EXPECT_EQ(feed(reassembler, {parityDatagram(1, 0, 3, {payloads[0], payloads[1]}),
                               parityDatagram(1, 1, 3, {payloads[1], payloads[2]}),
                               chunkDatagram(1, 2, 3, payloads[2])}),
            std::vector<Bytes>{whole});
}

TEST(ChunkReassemblerTest, StepsWorkOnTheirOwn) {
  ChunkReassembler reassembler;
  // getOrCreateBucket(id, count) returns the bucket's position. The same ID and count return the
  // same position, and a different count returns nothing.
  const auto first = reassembler.getOrCreateBucket(8, 2);
  ASSERT_EQ(first, 0u);
  EXPECT_EQ(reassembler.getOrCreateBucket(8, 2), 0u);
  EXPECT_FALSE(reassembler.getOrCreateBucket(8, 3));
  // A bucket with no chunks does not finalize.
  EXPECT_FALSE(reassembler.finalizeIfComplete(0));
  reassembler.attemptFECRecovery(0);  // no parity: nothing to do
  EXPECT_EQ(reassembler.buckets()[0].receivedChunks, 0);
}

}  // namespace

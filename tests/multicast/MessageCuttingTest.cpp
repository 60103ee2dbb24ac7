/*
 * Checks how MulticastFormat::cutIntoDatagrams turns one message into datagrams: which messages go
 * out whole, how the others split into chunks with one XOR parity datagram per group of eight,
 * where send pauses fall, and how message IDs advance. Each datagram is read back through describe
 * into a Described row, so expected results can be written as tables of header fields.
 */
#include <gtest/gtest.h>

#include "multicast/MulticastFormat.h"
#include "packets/ByteReader.h"
#include "packets/ByteTestHelpers.h"

namespace {

using orvessa::ByteReader;
using orvessa::Bytes;
using orvessa::ByteView;
using orvessa::MulticastFormat;
using orvessa::test::asciiBytes;
using orvessa::test::concat;
using orvessa::test::countingBytes;

// Builds a message of exactly size bytes that begins with magic, since the leading magic decides
// how it is cut; size must be at least magic.size().
Bytes message(std::string_view magic, std::size_t size) {
  return concat(asciiBytes(magic), countingBytes(size - magic.size(), 7));
}

// What a datagram says about itself, for comparing cut results as a table.
struct Described {
  std::string kind;
  std::uint32_t id = 0;
  int first = 0;  // chunk index, or groupStart
  int groupLen = 0;
  int count = 0;
  // For parity rows, the XOR of the group's chunk lengths; 0 for chunks and whole datagrams.
  int xorLen = 0;
  // Bytes after the header: the header is 12 bytes for a chunk and 16 for parity, and a whole
  // datagram reports its full size.
  std::size_t payload = 0;
  bool operator==(const Described&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Described& d) {
  return out << d.kind << " id=" << d.id << " first=" << d.first << " len=" << d.groupLen
             << " count=" << d.count << " xor=" << d.xorLen << " payload=" << d.payload;
}

// Picks the layout by the leading magic. A chunk has the message ID at offset 4, its index at 8
// and the chunk count at 10. Parity has the group start, group length, chunk count and XOR length
// at offsets 8 to 14.
Described describe(const Bytes& datagram) {
  const ByteReader in(datagram);
  if (in.startsWith("FZMC"))
    return {"chunk", in.u32be(4), in.u16be(8), 0, in.u16be(10), 0, datagram.size() - 12};
  if (in.startsWith("FZFE"))
    return {"parity", in.u32be(4), in.u16be(8), in.u16be(10), in.u16be(12), in.u16be(14),
            datagram.size() - 16};
  return {"whole", 0, 0, 0, 0, 0, datagram.size()};
}

// nextID is passed through by reference, so successive calls show how IDs advance from one message
// to the next.
std::vector<Described> cut(const Bytes& data, std::uint32_t& nextID) {
  std::vector<Described> out;
  for (const auto& datagram : MulticastFormat::cutIntoDatagrams(data, nextID))
    out.push_back(describe(datagram.bytes));
  return out;
}

// Video messages (FZHV and FZT2) are cut even when they fit one datagram, so each becomes a single
// chunk with count 1 and takes one ID.
TEST(MessageCuttingTest, VideoIsAlwaysCutAndOtherSmallMessagesTravelWhole) {
  std::uint32_t nextID = 42;
  EXPECT_EQ(cut(message("FZHV", 1000), nextID),
            (std::vector<Described>{{"chunk", 42, 0, 0, 1, 0, 1000}}));
  EXPECT_EQ(nextID, 43u);
  EXPECT_EQ(cut(message("FZT2", 18), nextID),
            (std::vector<Described>{{"chunk", 43, 0, 0, 1, 0, 18}}));

  // These come out as one datagram equal to the message: APAU at 1000 and FZAU at 1472 bytes, and
  // messages that already start with a chunk or parity magic even at 5000 bytes.
  for (const Bytes& whole : {message("APAU", 1000), message("FZAU", 1472),
                             message("FZMC", 5000), message("FZFE", 5000)}) {
    const auto datagrams = MulticastFormat::cutIntoDatagrams(whole, nextID);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(datagrams[0].bytes, whole);
  }
  EXPECT_EQ(nextID, 44u);  // messages that travel whole take no ID
}

TEST(MessageCuttingTest, ChunksOf1360BytesWithOneParityDatagramPerGroup) {
  std::uint32_t nextID = 7;
  // 1473 bytes: 1360 + 113, the parity as long as the longer chunk.
  EXPECT_EQ(cut(message("APAU", 1473), nextID),
            (std::vector<Described>{{"chunk", 7, 0, 0, 2, 0, 1360},
                                    {"chunk", 7, 1, 0, 2, 0, 113},
                                    {"parity", 7, 0, 2, 2, 1360 ^ 113, 1360}}));
  // 3000 bytes: 1360, 1360, 280; lengths XOR to 280.
  EXPECT_EQ(cut(message("FZHV", 3000), nextID),
            (std::vector<Described>{{"chunk", 8, 0, 0, 3, 0, 1360},
                                    {"chunk", 8, 1, 0, 3, 0, 1360},
                                    {"chunk", 8, 2, 0, 3, 0, 280},
                                    {"parity", 8, 0, 3, 3, 280, 1360}}));
  // Nine chunks: parity after the first eight, none for the lone ninth.
  std::vector<Described> nine;
  for (int i = 0; i < 8; ++i) nine.push_back({"chunk", 9, i, 0, 9, 0, 1360});
  // Eight lengths of 1360 XOR to 0, so xorLen is 0; groupLen is 8 and count is 9.
  nine.push_back({"parity", 9, 0, 8, 9, 0, 1360});
  nine.push_back({"chunk", 9, 8, 0, 9, 0, 10});
  EXPECT_EQ(cut(message("FZHV", 8 * 1360 + 10), nextID), nine);
}

TEST(MessageCuttingTest, ParityIsTheXorOfTheZeroPaddedPayloads) {
  std::uint32_t nextID = 1;
  const Bytes data = message("FZHV", 2 * 1360 + 5);
  const auto datagrams = MulticastFormat::cutIntoDatagrams(data, nextID);
  ASSERT_EQ(datagrams.size(), 4u);
  // Skips the 16-byte parity header.
  const ByteView parity = ByteView(datagrams[3].bytes).subspan(16);
  // The message is 2725 bytes, cut into chunks of 1360, 1360 and 5, so the third chunk affects
  // only the first 5 parity bytes and counts as zero padding beyond them.
  for (std::size_t i = 0; i < 1360; ++i) {
    std::uint8_t expected = data[i] ^ data[1360 + i];
    if (i < 5) expected ^= data[2720 + i];
    ASSERT_EQ(parity[i], expected) << "at " << i;
  }
  // The chunks carry the message bytes in order.
  Bytes joined;
  for (int i = 0; i < 3; ++i) {
    // Skips the 12-byte chunk header.
    const ByteView payload = ByteView(datagrams[i].bytes).subspan(12);
    joined.insert(joined.end(), payload.begin(), payload.end());
  }
  EXPECT_EQ(joined, data);
}

TEST(MessageCuttingTest, LongMessagesPauseAfterEveryEighthChunk) {
  // Collects which datagrams carry pauseAfter; a paused parity datagram would show as -1. With 16
  // chunks there is none, while at 17 and 30 chunks the pause follows chunks 8, 16 and 24, the
  // first chunk of each group after the first.
  const auto pausedChunks = [](std::size_t chunks) {
    std::uint32_t nextID = 1;
    std::vector<int> paused;
    for (const auto& datagram :
         MulticastFormat::cutIntoDatagrams(message("FZHV", chunks * 1360), nextID)) {
      if (!datagram.pauseAfter) continue;
      const Described d = describe(datagram.bytes);
      paused.push_back(d.kind == "chunk" ? d.first : -1);
    }
    return paused;
  };
  EXPECT_EQ(pausedChunks(16), std::vector<int>{});
  EXPECT_EQ(pausedChunks(17), (std::vector<int>{8, 16}));
  EXPECT_EQ(pausedChunks(30), (std::vector<int>{8, 16, 24}));
}

TEST(MessageCuttingTest, MessageIDsWrapAndMessagesTooLongToCutSendNothing) {
  std::uint32_t nextID = 0xFFFFFFFF;
  // The ID after 0xFFFFFFFF wraps to 0.
  EXPECT_EQ(cut(message("FZHV", 10), nextID)[0].id, 0xFFFFFFFFu);
  EXPECT_EQ(nextID, 0u);
  EXPECT_EQ(cut(message("FZHV", 10), nextID)[0].id, 0u);

  // A message over maxCutMessageSize yields no datagrams and leaves nextID at 1, so it takes no
  // ID.
  const Bytes tooLong(MulticastFormat::maxCutMessageSize + 1, 0);
  EXPECT_TRUE(MulticastFormat::cutIntoDatagrams(tooLong, nextID).empty());
  EXPECT_EQ(nextID, 1u);
}

}  // namespace

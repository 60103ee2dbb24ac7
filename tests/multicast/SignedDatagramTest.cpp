// The tag trailer of signed multicast streams: what the sender appends and what the receiver's
// check takes, refuses, and hands on to the reassembler.

#include <gtest/gtest.h>

#include "multicast/MulticastDatagramTag.h"
#include "multicast/MulticastTransport.h"
#include "multicast/ReplayWindow.h"
#include "multicast/SignedDatagramCheck.h"
#include "multicast/SignedDatagramWriter.h"
#include "packets/ByteReader.h"

namespace {

using orvessa::Bytes;
using orvessa::ByteView;
using orvessa::MulticastDatagramTag;
using orvessa::MulticastStreamKey;
using orvessa::SignedDatagramCheck;
using Verdict = SignedDatagramCheck::Verdict;

constexpr std::uint16_t videoPort = orvessa::MulticastTransport::videoPort;

MulticastStreamKey streamKey(std::uint8_t keyByte, std::uint64_t nonce) {
  MulticastStreamKey key;
  key.classroomKey.fill(keyByte);
  key.nonce = nonce;
  return key;
}

const MulticastStreamKey stream = streamKey(7, 0x1122334455667788ULL);

Bytes body(std::uint8_t seed, std::size_t size = 1372) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

Bytes tagged(const Bytes& datagram, std::uint64_t counter, const MulticastStreamKey& key = stream,
             std::uint16_t port = videoPort) {
  Bytes out = datagram;
  MulticastDatagramTag tag(key, port);
  EXPECT_TRUE(tag.append(out, counter));
  return out;
}

Bytes flipped(Bytes bytes, std::size_t fromEnd) {
  bytes[bytes.size() - fromEnd] ^= 0x01;
  return bytes;
}

Bytes withoutLastByte(Bytes bytes) {
  bytes.pop_back();
  return bytes;
}

TEST(SignedDatagramTest, TheTrailerIsCounterTagAndMagicAfterTheDatagram) {
  const Bytes datagram = body(1, 100);
  const Bytes sent = tagged(datagram, 0x0102030405060708ULL);
  ASSERT_EQ(sent.size(), datagram.size() + MulticastDatagramTag::trailerSize);
  EXPECT_EQ(MulticastDatagramTag::trailerSize, 28u);
  EXPECT_TRUE(std::equal(datagram.begin(), datagram.end(), sent.begin()));
  const orvessa::ByteReader in(sent);
  EXPECT_EQ(in.u64be(100), 0x0102030405060708ULL);
  EXPECT_TRUE(orvessa::ByteReader::startsWith(in.from(sent.size() - 4), "FZTG"));
  // The same datagram under the same number always gets the same tag; another number another.
  EXPECT_EQ(tagged(datagram, 0x0102030405060708ULL), sent);
  EXPECT_NE(tagged(datagram, 9), tagged(datagram, 10));
}

// One check of one stream on the video port, fed in this order.
TEST(SignedDatagramTest, TheCheckTakesOnlyFreshDatagramsWithTheTagOfItsStreamAndPort) {
  const Bytes a = body(1), b = body(2), c = body(3), d = body(4);
  MulticastStreamKey otherKey = stream;
  otherKey.classroomKey[31] ^= 0x80;
  struct Step {
    const char* what;
    Bytes received;
    Verdict expected;
  };
  const std::vector<Step> steps = {
      {"a good tag", tagged(a, 1), Verdict::accepted},
      {"the same datagram again", tagged(a, 1), Verdict::replayed},
      {"number 3 before number 2", tagged(c, 3), Verdict::accepted},
      {"number 2 late, inside the window", tagged(b, 2), Verdict::accepted},
      {"a bit of the tag changed", flipped(tagged(d, 4), 5), Verdict::badTag},
      {"a bit of the counter changed", flipped(tagged(d, 4), 21), Verdict::badTag},
      {"a byte of the datagram changed", flipped(tagged(d, 4), 40), Verdict::badTag},
      {"number 6's trailer on another datagram", [&] {
         const Bytes six = tagged(a, 6);
         Bytes moved = d;
         moved.insert(moved.end(), six.end() - 28, six.end());
         return moved;
       }(), Verdict::badTag},
      {"number 4 itself, after the forgeries", tagged(d, 4), Verdict::accepted},
      {"cut short by one byte", withoutLastByte(tagged(d, 5)), Verdict::untagged},
      {"no trailer at all", d, Verdict::untagged},
      {"shorter than a trailer", Bytes(27, 0x46), Verdict::untagged},
      {"empty", Bytes{}, Verdict::untagged},
      {"an older stream's nonce", tagged(d, 5, streamKey(7, 0x1122334455667787ULL)), Verdict::badTag},
      {"the audio port's tag", tagged(d, 5, stream, orvessa::MulticastTransport::audioPort), Verdict::badTag},
      {"another classroom's key", tagged(d, 5, otherKey), Verdict::badTag},
      {"number 0, which no sender uses", tagged(d, 0), Verdict::replayed},
      {"a jump far ahead", tagged(d, 3000), Verdict::accepted},
      {"at the window's lower edge", tagged(c, 3000 - 1024), Verdict::replayed},
      {"just inside the window, unseen", tagged(c, 3000 - 1023), Verdict::accepted},
      {"number 5, now far below the window", tagged(d, 5), Verdict::replayed},
  };
  SignedDatagramCheck check(stream, videoPort);
  for (const auto& step : steps) {
    const auto result = check.check(step.received);
    EXPECT_EQ(result.verdict, step.expected) << step.what;
    if (result.verdict == Verdict::accepted) {
      // What goes on to the reassembler is the datagram exactly as the sender cut it.
      ASSERT_EQ(result.datagram.size(), step.received.size() - MulticastDatagramTag::trailerSize)
          << step.what;
      EXPECT_TRUE(std::equal(result.datagram.begin(), result.datagram.end(), step.received.begin()))
          << step.what;
    } else {
      EXPECT_TRUE(result.datagram.empty()) << step.what;
    }
  }
}

TEST(SignedDatagramTest, TheWriterNumbersFromOneAndItsDatagramsPassTheCheck) {
  orvessa::SignedDatagramWriter writer(stream, videoPort);
  SignedDatagramCheck check(stream, videoPort);
  for (std::uint64_t n = 1; n <= 2500; ++n) {
    Bytes datagram = body(static_cast<std::uint8_t>(n), 64 + n % 1300);
    ASSERT_TRUE(writer.sign(datagram));
    EXPECT_EQ(orvessa::ByteReader(datagram).u64be(datagram.size() - 28), n);
    ASSERT_EQ(check.check(datagram).verdict, Verdict::accepted) << n;
  }
  EXPECT_EQ(writer.lastCounter(), 2500u);
}

TEST(SignedDatagramTest, TheReplayWindowForgetsWhatItMovesPast) {
  orvessa::ReplayWindow window;
  EXPECT_FALSE(window.isFresh(0));
  window.take(10);
  EXPECT_FALSE(window.isFresh(10));
  EXPECT_TRUE(window.isFresh(9));
  // Moving by less than the window keeps what is still inside it and clears what enters it.
  window.take(10 + 1024 - 1);
  EXPECT_FALSE(window.isFresh(10));
  EXPECT_TRUE(window.isFresh(11));
  window.take(11);
  window.take(10 + 1024);  // 10 leaves; bit 10 mod 1024 is number 1034's now
  EXPECT_FALSE(window.isFresh(10));
  EXPECT_FALSE(window.isFresh(1034));
  EXPECT_FALSE(window.isFresh(11));
  EXPECT_TRUE(window.isFresh(12));
  window.take(1'000'000);
  EXPECT_TRUE(window.isFresh(1'000'000 - 1023));
  EXPECT_FALSE(window.isFresh(1'000'000 - 1024));
}

}  // namespace

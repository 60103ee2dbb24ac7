/*
 * Tests AirPlayAudioPacket's fixed header: byte order per field, sample-rate rounding, channel
 * clamping, format flag bits, and which inputs unpack refuses. Also tests AirPlayClock's
 * overflow-free scaling and its monotonic now.
 */
#include "packets/AirPlayAudioPacket.h"

#include <gtest/gtest.h>

#include <chrono>

#include "packets/AirPlayClock.h"
#include "packets/ByteTestHelpers.h"

namespace {

using orvessa::AirPlayAudioPacket;
using orvessa::AirPlayClock;
using orvessa::Bytes;
using orvessa::test::concat;
using orvessa::test::countingBytes;
using orvessa::test::hexBytes;

// Every field has a distinct value and the payload counts up, so a misplaced byte changes the
// expected bytes.
AirPlayAudioPacket sample() {
  return AirPlayAudioPacket{3,     0x40,  1,    0x0102030405060708, 0xCAFEBABE, 48000, 2, 16,
                            false, true,  countingBytes(6)};
}

// Read from the bytes: the rate 48000 is written as 80 BB 00 00 at offset 20. Channels (02), bits
// (10 = 16) and the flag byte (02, interleaved) follow it, and a zero byte ends the 28-byte
// header.
TEST(AirPlayAudioPacketTest, HeaderIsBigEndianExceptTheLittleEndianSampleRate) {
  EXPECT_EQ(sample().pack(),
            concat(hexBytes("41 50 41 55  03 40  00 01  0102030405060708  CAFEBABE"
                            "80 BB 00 00  02 10 02 00"),
                   countingBytes(6)));
}

// 44100.5 rounds to 44101 = 0xAC45, written as 45 AC. Channels take one byte, so 300 clamps to 255
// (FF).
TEST(AirPlayAudioPacketTest, PackRoundsTheRateAndClampsTheChannelCount) {
  struct Case {
    double rate;
    std::uint32_t channels;
    const char* rateAndChannels;
  };
  const Case cases[] = {
      {44100.5, 2, "45 AC 00 00 02"},   // halves away from zero: 44101
      {44100.4, 2, "44 AC 00 00 02"},   // 44100
      {48000, 300, "80 BB 00 00 FF"},
      {48000, 255, "80 BB 00 00 FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rateAndChannels);
    AirPlayAudioPacket packet = sample();
    packet.sampleRate = c.rate;
    packet.channels = c.channels;
    const Bytes bytes = packet.pack();
    EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 25), hexBytes(c.rateAndChannels));
  }
}

TEST(AirPlayAudioPacketTest, UnpackReadsBackWhatPackWrote) {
  const auto decoded = AirPlayAudioPacket::unpack(sample().pack());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, sample());
  EXPECT_EQ(decoded->legacyFormatInfo(), (orvessa::AudioFormatInfo{48000, 2, 16, false, true}));
}

// The flag byte is at offset 26. Bit 0 means float and bit 1 means interleaved; 0xFC shows that
// the other bits are ignored.
TEST(AirPlayAudioPacketTest, FormatFlagBitsReadIndependently) {
  const std::tuple<std::uint8_t, bool, bool> cases[] = {
      {0x00, false, false}, {0x01, true, false}, {0x02, false, true}, {0x03, true, true},
      {0xFC, false, false}};
  for (const auto& [flagByte, isFloat, interleaved] : cases) {
    SCOPED_TRACE(int(flagByte));
    Bytes bytes = sample().pack();
    bytes[26] = flagByte;
    const auto packet = AirPlayAudioPacket::unpack(bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->isFloat, isFloat);
    EXPECT_EQ(packet->isInterleaved, interleaved);
  }
}

// A header with no samples still unpacks, with an empty pcm.
TEST(AirPlayAudioPacketTest, UnpackRejectsShortForeignAndZeroFormatPackets) {
  const Bytes good = sample().pack();
  const Bytes headerOnly(good.begin(), good.begin() + AirPlayAudioPacket::headerSize);
  const auto empty = AirPlayAudioPacket::unpack(headerOnly);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pcm.empty());

  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  const Case zeroed[] = {{"rate", 20, 0}, {"channels", 24, 0}, {"bits", 25, 0}, {"magic", 3, 'V'}};
  for (const Case& c : zeroed) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    // 48000 is 80 BB little-endian, so both bytes must be zeroed to make the rate 0.
    if (c.offset == 20) bad[21] = 0;  // 48000 = 80 BB: both bytes
    bad[c.offset] = c.value;
    EXPECT_FALSE(AirPlayAudioPacket::unpack(bad));
  }
  // 27 bytes stop inside the 28-byte header.
  EXPECT_FALSE(AirPlayAudioPacket::unpack(Bytes(good.begin(), good.begin() + 27)));
}

// 3e17 × 125 / 3 = 1.25e19 fits below 2^64 (about 1.84e19), though the product 3.75e19 does not.
TEST(AirPlayClockTest, ScalingNeverOverflowsTheIntermediateProduct) {
  // 3e17 ticks of a 125/3 time base: the product 3.75e19 does not fit 64 bits, the result does.
  EXPECT_EQ(AirPlayClock::scale(300'000'000'000'000'000u, {125, 3}),
            12'500'000'000'000'000'000u);
  // The maximum doubled clamps to the maximum instead of wrapping.
  EXPECT_EQ(AirPlayClock::scale(~std::uint64_t{0}, {2, 1}), ~std::uint64_t{0});
  EXPECT_EQ(AirPlayClock::toNanoseconds(123456789), 123456789u);
}

// The reading must fall between two steady_clock readings taken around it.
TEST(AirPlayClockTest, NowIsTheMonotonicClockInNanoseconds) {
  // libstdc++'s steady_clock reads CLOCK_MONOTONIC too.
  const auto before = std::chrono::steady_clock::now().time_since_epoch();
  const std::uint64_t now = AirPlayClock::nowNanoseconds();
  const auto after = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_GE(now, std::uint64_t(std::chrono::nanoseconds(before).count()));
  EXPECT_LE(now, std::uint64_t(std::chrono::nanoseconds(after).count()));
}

}  // namespace

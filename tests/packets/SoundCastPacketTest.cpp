/*
 * Checks SoundCastPacket's audio format: a 16-byte header of four magic bytes, 2-byte stream,
 * 4-byte sequence, 2-byte rate field, 2-byte frame count, a channel byte and a flags byte. An
 * 8-byte capture timestamp follows when flag 0x10 is set. pack always writes rate field 480 and
 * two channels, and sizes PCM as four bytes per frame. packEncoded carries AAC bytes as given.
 * unpack checks the payload against the header and treats mute packets, flag 0x02, as carrying no
 * payload.
 */
#include "packets/SoundCastPacket.h"

#include <gtest/gtest.h>

#include "packets/ByteTestHelpers.h"

namespace {

using orvessa::Bytes;
using orvessa::SoundCastPacket;
using orvessa::test::concat;
using orvessa::test::countingBytes;
using orvessa::test::hexBytes;

// "FZS2", stream 7, sequence 9, the given rate field, frame count, channels and flags.
Bytes header(std::uint16_t rateField, std::uint16_t frames, std::uint8_t channels,
             std::uint8_t flags) {
  // Magic, stream 0x0007 and sequence 0x00000009, matching the bytes that pack writes for stream 7
  // and sequence 9.
  Bytes out = hexBytes("46 5A 53 32  00 07  00 00 00 09");
  out.push_back(static_cast<std::uint8_t>(rateField >> 8));
  out.push_back(static_cast<std::uint8_t>(rateField));
  out.push_back(static_cast<std::uint8_t>(frames >> 8));
  out.push_back(static_cast<std::uint8_t>(frames));
  out.push_back(channels);
  out.push_back(flags);
  return out;
}

TEST(SoundCastPacketTest, PackWritesTheFixedFormatAndAddsTheTimestampFlagOnlyWithATimestamp) {
  const Bytes pcm = countingBytes(8);
  EXPECT_EQ(SoundCastPacket::pack(7, 9, 2, SoundCastPacket::flagPCM, pcm, 0),
            concat(hexBytes("46 5A 53 32 0007 00000009 01E0 0002 02 01"), pcm));
  EXPECT_EQ(SoundCastPacket::pack(7, 9, 2, SoundCastPacket::flagPCM, pcm, 5),
            concat(hexBytes("46 5A 53 32 0007 00000009 01E0 0002 02 11 0000000000000005"), pcm));
  // The flag passed in with a zero timestamp still gets its field.
  EXPECT_EQ(SoundCastPacket::packEncoded(7, 9, 0, 0x12, 0, {}),
            hexBytes("46 5A 53 32 0007 00000009 01E0 0000 02 12 0000000000000000"));
}

TEST(SoundCastPacketTest, PackClampsTheFrameCountAndPadsAShortBufferWithSilence) {
  const Bytes big = SoundCastPacket::pack(1, 1, 70000, SoundCastPacket::flagPCM, {}, 0);
  // 70000 frames exceed the 16-bit field and clamp to 65535 (FF FF).
  EXPECT_EQ(big[12], 0xFF);
  EXPECT_EQ(big[13], 0xFF);
  // The empty buffer is padded with zeros to 65535 frames of four bytes.
  EXPECT_EQ(big.size(), SoundCastPacket::headerSize + 65535u * 4);
  // A negative frame count becomes zero frames, so the four given bytes are not written.
  EXPECT_EQ(SoundCastPacket::pack(1, 1, -3, SoundCastPacket::flagPCM, countingBytes(4), 0).size(),
            SoundCastPacket::headerSize);

  // Two frames promised, one given: the packet still holds two frames, the second silent.
  const Bytes padded = SoundCastPacket::pack(1, 1, 2, SoundCastPacket::flagPCM,
                                             hexBytes("01 02 03 04"), 0);
  const auto decoded = SoundCastPacket::unpack(padded);
  ASSERT_TRUE(decoded);
  // The four missing bytes of the second frame decode as zeros.
  EXPECT_EQ(decoded->pcmBytes, hexBytes("01 02 03 04 00 00 00 00"));
}

TEST(SoundCastPacketTest, PackedPacketsDecodeToWhatWasPacked) {
  const Bytes pcm = countingBytes(SoundCastPacket::chunkFrames * 4);
  const auto pcmPacket = SoundCastPacket::unpack(SoundCastPacket::pack(
      3, 0xA1B2C3D4, SoundCastPacket::chunkFrames, SoundCastPacket::flagPCM, pcm, 123456789));
  ASSERT_TRUE(pcmPacket);
  // The rate decodes as 48000 Hz from field 480, the frame count as 360, and pack has added
  // flagTimestamped to flagPCM.
  EXPECT_EQ(*pcmPacket, (SoundCastPacket{3, 0xA1B2C3D4, 48000, 360, 2,
                                         SoundCastPacket::flagPCM | SoundCastPacket::flagTimestamped,
                                         123456789, pcm}));
  EXPECT_FALSE(pcmPacket->isCompressedAAC());

  const Bytes aac = countingBytes(37);
  const auto eld = SoundCastPacket::unpack(
      SoundCastPacket::packEncoded(3, 4, 480, SoundCastPacket::flagAACELD, 0, aac));
  ASSERT_TRUE(eld);
  // For encoded packets pcmBytes holds the AAC bytes as given.
  EXPECT_EQ(eld->pcmBytes, aac);
  EXPECT_TRUE(eld->isCompressedAAC());
  EXPECT_TRUE(eld->isAACELD());
  const auto lc = SoundCastPacket::unpack(
      SoundCastPacket::packEncoded(3, 4, 1024, SoundCastPacket::flagAACLC, 0, aac));
  ASSERT_TRUE(lc);
  EXPECT_TRUE(lc->isCompressedAAC());
  EXPECT_FALSE(lc->isAACELD());
}

TEST(SoundCastPacketTest, MuteAndFlushPacketsCarryNoPayload) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool accepted;
    int channelCount;
    std::uint64_t timestamp;
  };
  const Case cases[] = {
      {"plain mute", header(480, 0, 2, 0x02), true, 2, 0},
      {"one channel reads as two", header(480, 0, 1, 0x02), true, 2, 0},
      {"zero channels reads as two", header(480, 0, 0, 0x02), true, 2, 0},
      {"more channels are kept", header(480, 0, 6, 0x02), true, 6, 0},
      {"trailing bytes are not payload", concat(header(480, 0, 2, 0x02), countingBytes(5)), true,
       2, 0},
      {"timestamped mute needs its field", header(480, 0, 2, 0x12), false, 0, 0},
      {"timestamped mute with its field",
       concat(header(480, 0, 2, 0x12), hexBytes("0000000000000102")), true, 2, 0x102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packet = SoundCastPacket::unpack(c.bytes);
    ASSERT_EQ(packet.has_value(), c.accepted);
    if (!packet) continue;
    EXPECT_EQ(packet->frameCount, 0);
    EXPECT_EQ(packet->channelCount, c.channelCount);
    EXPECT_EQ(packet->captureTimestampUs, c.timestamp);
    EXPECT_TRUE(packet->pcmBytes.empty());
  }
}

TEST(SoundCastPacketTest, UnpackChecksThePayloadAgainstTheHeader) {
  const Bytes pcmHeader = header(480, 360, 2, SoundCastPacket::flagPCM);
  const Bytes aacHeader = header(480, 480, 2, SoundCastPacket::flagAACLC);
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::size_t> payloadSize;
  };
  const Case cases[] = {
      {"PCM one byte short", concat(pcmHeader, countingBytes(1439)), std::nullopt},
      {"PCM exact", concat(pcmHeader, countingBytes(1440)), 1440},
      {"PCM extras ignored", concat(pcmHeader, countingBytes(1450)), 1440},
      {"AAC header only", aacHeader, std::nullopt},
      {"AAC takes the rest", concat(aacHeader, countingBytes(3)), 3},
      {"zero channels", concat(header(480, 1, 0, 0x01), countingBytes(8)), std::nullopt},
      {"zero frames without mute", concat(header(480, 0, 2, 0x01), countingBytes(8)),
       std::nullopt},
      {"short of a header", Bytes(pcmHeader.begin(), pcmHeader.begin() + 15), std::nullopt},
      {"other magic", concat(hexBytes("46 5A 53 33"), Bytes(pcmHeader.begin() + 4, pcmHeader.end())),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto packet = SoundCastPacket::unpack(c.bytes);
    ASSERT_EQ(packet.has_value(), c.payloadSize.has_value());
    if (packet) {
      EXPECT_EQ(packet->pcmBytes.size(), *c.payloadSize);
      // No timestamp flag is set in these cases, so the payload starts right at headerSize.
      EXPECT_TRUE(std::equal(packet->pcmBytes.begin(), packet->pcmBytes.end(),
                             c.bytes.begin() + SoundCastPacket::headerSize));
    }
  }
}

TEST(SoundCastPacketTest, RateFieldsUpTo480ReadAs48kHz) {
  const std::pair<std::uint16_t, int> cases[] = {
      {0, 48000}, {441, 48000}, {480, 48000}, {481, 48100}, {960, 96000}};
  for (const auto& [field, hz] : cases) {
    SCOPED_TRACE(field);
    const auto packet = SoundCastPacket::unpack(concat(header(field, 1, 2, 0x01), countingBytes(4)));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->sampleRateHz, hz);
  }
}

}  // namespace

/*
 * Checks two byte formats, H264FrameRecord video frames and RawAudioPacket audio, together with
 * the scanners that pick SPS and PPS units out of Annex B and length-prefixed (AVCC) H.264 data. A
 * video frame is four magic bytes, a key byte, 2-byte big-endian SPS and PPS lengths, the
 * parameter sets, then the payload. An audio packet is four magic bytes and a ten-byte format
 * block before the samples. Each table case traces one rule of the unpacker or scanner.
 */
#include <gtest/gtest.h>

#include "packets/ByteTestHelpers.h"
#include "packets/H264FrameRecord.h"
#include "packets/RawAudioPacket.h"

namespace {

using orvessa::AudioFormatInfo;
using orvessa::Bytes;
using orvessa::ByteView;
using orvessa::H264FrameRecord;
using orvessa::RawAudioPacket;
using orvessa::test::concat;
using orvessa::test::countingBytes;
using orvessa::test::hexBytes;

// The first bytes 0x67 and 0x68 are NAL types 7 and 8, the types isParameterSetNAL treats as
// parameter sets.
const Bytes sps = hexBytes("67 42 C0 1F");
const Bytes pps = hexBytes("68 CE 3C 80");
// A length-prefixed unit, 4-byte length 3 followed by three bytes, used as frame payload.
const Bytes idr = hexBytes("00000003 65 88 84");

TEST(H264FrameRecordTest, VideoFrameCarriesItsParameterSetsInTheHeader) {
  const Bytes frame = H264FrameRecord::pack(idr, true, ByteView(sps), ByteView(pps));
  // Both lengths read 0004 because each set is four bytes, and the sets come before the payload in
  // SPS, PPS order.
  EXPECT_EQ(frame, concat(concat(concat(hexBytes("46 5A 48 56 01 0004 0004"), sps), pps), idr));
  EXPECT_EQ(H264FrameRecord::unpack(frame),
            (H264FrameRecord::Frame{idr, true, sps, pps}));

  const Bytes inter = H264FrameRecord::pack(idr, false, std::nullopt, std::nullopt);
  // Absent sets are written as zero lengths with no set bytes.
  EXPECT_EQ(inter, concat(hexBytes("46 5A 48 56 00 0000 0000"), idr));
  EXPECT_EQ(H264FrameRecord::unpack(inter),
            (H264FrameRecord::Frame{idr, false, std::nullopt, std::nullopt}));
}

TEST(H264FrameRecordTest, UnpackingAVideoFrameSkipsParameterSetsThatDoNotFit) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<H264FrameRecord::Frame> expected;
  };
  const Case cases[] = {
      {"header only", hexBytes("46 5A 48 56 01 0000 0000"), std::nullopt},
      {"parameter sets take every byte", hexBytes("46 5A 48 56 01 0001 0001 67 68"), std::nullopt},
      {"one payload byte", hexBytes("46 5A 48 56 01 0000 0000 65"),
       H264FrameRecord::Frame{hexBytes("65"), true, std::nullopt, std::nullopt}},
      // An SPS that runs past the end is absent and leaves the position where it was.
      {"SPS too long", hexBytes("46 5A 48 56 01 0009 0001 68 65 66"),
       H264FrameRecord::Frame{hexBytes("65 66"), true, std::nullopt, hexBytes("68")}},
      {"PPS too long", hexBytes("46 5A 48 56 00 0001 0009 67 65"),
       H264FrameRecord::Frame{hexBytes("65"), false, hexBytes("67"), std::nullopt}},
      {"key byte 2 is not key", hexBytes("46 5A 48 56 02 0000 0000 65"),
       H264FrameRecord::Frame{hexBytes("65"), false, std::nullopt, std::nullopt}},
      {"other magic", hexBytes("46 5A 48 57 01 0000 0000 65"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(H264FrameRecord::unpack(c.bytes), c.expected);
  }
}

TEST(RawAudioPacketTest, AudioHeaderRoundsTheRateAndClampsChannels) {
  const Bytes pcm = countingBytes(4);
  // Rate 44099.5 rounds to 44100 = 0xAC44, stored little-endian as 44 AC 00 00; 300 channels clamp
  // to 255 (FF); 32 bits is 0x20; float and interleaved become 01 and 00.
  EXPECT_EQ(RawAudioPacket::pack(pcm, AudioFormatInfo{44099.5, 300, 32, true, false}),
            concat(hexBytes("46 5A 41 55 44 AC 00 00 FF 20 01 00 0000"), pcm));
  const AudioFormatInfo format{48000, 2, 16, false, true};
  EXPECT_EQ(RawAudioPacket::unpack(RawAudioPacket::pack(pcm, format)),
            (RawAudioPacket::Audio{pcm, format}));
}

TEST(RawAudioPacketTest, UnpackingAudioNeedsAFormatAndOneSampleByte) {
  // Bytes 4 to 7 hold the rate, 8 channels, 9 bits, 10 the float flag and 11 the interleaved flag,
  // so mutations below index into that layout.
  const Bytes good = RawAudioPacket::pack(countingBytes(2), {48000, 2, 16, false, true});
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  // A zero channel count, zero bit depth or a changed magic byte each make unpack refuse the
  // packet.
  const Case zeroed[] = {{"channels", 8, 0}, {"bits", 9, 0}, {"magic", 3, 'V'}};
  for (const Case& c : zeroed) {
    SCOPED_TRACE(c.name);
    Bytes bad = good;
    bad[c.offset] = c.value;
    EXPECT_FALSE(RawAudioPacket::unpack(bad));
  }
  Bytes zeroRate = good;
  zeroRate[4] = zeroRate[5] = 0;  // 48000 = 80 BB 00 00
  EXPECT_FALSE(RawAudioPacket::unpack(zeroRate));
  // The first 14 bytes are the whole header with no sample, and that is refused.
  EXPECT_FALSE(RawAudioPacket::unpack(ByteView(good).first(14)));

  Bytes flags = good;
  flags[10] = 2;  // only the value 1 means floating point
  // The interleaved flag follows the same rule as the float flag: 3 reads as false.
  flags[11] = 3;
  const auto audio = RawAudioPacket::unpack(flags);
  ASSERT_TRUE(audio);
  EXPECT_FALSE(audio->format.isFloat);
  EXPECT_FALSE(audio->format.interleaved);
}

TEST(H264FrameRecordTest, AnnexBScanTakesTheFirstSPSAndPPSBetweenStartCodes) {
  using Sets = H264FrameRecord::ParameterSets;
  struct Case {
    const char* name;
    Bytes data;
    Sets expected;
  };
  const Case cases[] = {
      // A four-byte start code after a unit is not part of that unit.
      {"mixed start codes", hexBytes("00 00 00 01 67 AA BB  00 00 01 68 CC  00 00 00 01 65 DD"),
       Sets{hexBytes("67 AA BB"), hexBytes("68 CC")}},
      {"two SPS units", hexBytes("00 00 01 67 01  00 00 01 67 02  00 00 01 68 03"),
       Sets{hexBytes("67 01"), hexBytes("68 03")}},
      {"PPS first, unit runs to the end", hexBytes("00 00 01 68 01 00 00 00 01 27 02 03"),
       Sets{hexBytes("27 02 03"), hexBytes("68 01")}},
      {"leading garbage", hexBytes("FF 00 FF 00 00 01 67 09"), Sets{hexBytes("67 09"), std::nullopt}},
      {"start code at the end", hexBytes("AA BB 00 00 01"), Sets{}},
      {"three bytes", hexBytes("00 00 01"), Sets{}},
      {"no start code", hexBytes("67 42 00 1F 68"), Sets{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(H264FrameRecord::extractParameterSetsFromAnnexB(c.data), c.expected);
  }
}

TEST(H264FrameRecordTest, AVCCWalkStopsAtTheFirstLengthThatDoesNotFit) {
  using Sets = H264FrameRecord::ParameterSets;
  struct Case {
    const char* name;
    Bytes data;
    Sets expected;
  };
  const Case cases[] = {
      {"SPS and PPS after a slice", hexBytes("00000002 65 01 00000002 67 02 00000001 68"),
       Sets{hexBytes("67 02"), hexBytes("68")}},
      {"zero length stops", hexBytes("00000001 67 00000000 00000001 68"),
       Sets{hexBytes("67"), std::nullopt}},
      {"overrun stops", hexBytes("00000001 68 00000009 67 01"), Sets{std::nullopt, hexBytes("68")}},
      {"four bytes are not a unit", hexBytes("00000001"), Sets{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(H264FrameRecord::extractParameterSetsFromAVCC(c.data), c.expected);
  }
}

TEST(H264FrameRecordTest, ParameterSetNALsAreTypes7And8) {
  EXPECT_TRUE(H264FrameRecord::isParameterSetNAL(hexBytes("67")));
  // 0xE8 has low five bits 01000 = 8, so it is a PPS despite its high bits.
  EXPECT_TRUE(H264FrameRecord::isParameterSetNAL(hexBytes("E8 00")));  // only the low 5 bits count
  EXPECT_FALSE(H264FrameRecord::isParameterSetNAL(hexBytes("65")));
  // 0x69 is type 9, outside 7 and 8.
  EXPECT_FALSE(H264FrameRecord::isParameterSetNAL(hexBytes("69")));
  EXPECT_FALSE(H264FrameRecord::isParameterSetNAL({}));
}

}  // namespace

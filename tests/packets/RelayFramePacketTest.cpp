/*
 * Checks RelayFramePacket, which wraps an inner H264FrameRecord frame in a 17-byte header of four
 * magic bytes, a tier byte, a 4-byte field and an 8-byte field. It also covers the helpers that
 * read that inner frame. parseFZHVMetadata looks for the inner frame's SPS and PPS in its header
 * first and in its AVCC payload second. buildFZHVFrame writes found sets back into a header, so a
 * rebuilt frame parses without needing them injected.
 */
#include <gtest/gtest.h>
#include <chrono>

#include "packets/ByteTestHelpers.h"
#include "packets/H264FrameRecord.h"
#include "packets/RelayFramePacket.h"

namespace {

using orvessa::Bytes;
using orvessa::H264FrameRecord;
using orvessa::RelayFramePacket;
using orvessa::StreamTier;
using orvessa::test::asciiBytes;
using orvessa::test::concat;
using orvessa::test::hexBytes;
using Parsed = RelayFramePacket::ParsedFZHVMetadata;

// Same four-byte SPS and PPS as the AVCC units below, so sets found in the payload can be compared
// with these.
const Bytes sps = hexBytes("67 42 C0 1F");
const Bytes pps = hexBytes("68 CE 3C 80");
const Bytes slice = hexBytes("65 88 84 00");
// Length-prefixed units: SPS, PPS, then the IDR slice.
const Bytes avccWithSets = hexBytes("00000004 67 42 C0 1F  00000004 68 CE 3C 80  00000004 65 88 84 00");
// A payload holding only the slice, with no parameter sets to find.
const Bytes avccSliceOnly = hexBytes("00000004 65 88 84 00");

TEST(RelayFramePacketTest, HeaderFieldsAreBigEndianAndRoundTrip) {
  const Bytes inner = hexBytes("46 5A 48 56 01 0000 0000 AA");
  const RelayFramePacket packet{StreamTier::secondary, 1, 0x0102030405060708, inner};
  const Bytes bytes = packet.pack();
  // Layout: tier byte 01 for secondary, the 4-byte field 1, then the 8-byte field
  // 0x0102030405060708, all big-endian, then the inner bytes unchanged.
  EXPECT_EQ(bytes, concat(hexBytes("46 5A 54 32 01 00000001 0102030405060708"), inner));
  EXPECT_EQ(RelayFramePacket::unpack(bytes), packet);
  // The FZFR form keeps only its four-byte tag and the inner frame, dropping the tier and both
  // numeric fields.
  EXPECT_EQ(packet.asFZFRWireData(), concat(asciiBytes("FZFR"), inner));
}

TEST(RelayFramePacketTest, UnpackNeedsAKnownTierAndAnInnerFrame) {
  const Bytes header = hexBytes("46 5A 54 32 00 00000001 0000000000000002");
  // A 17-byte header with nothing after it is refused; one inner byte is enough, and that byte
  // need not be a valid frame.
  EXPECT_FALSE(RelayFramePacket::unpack(header));
  const auto oneByte = RelayFramePacket::unpack(concat(header, hexBytes("AA")));
  ASSERT_TRUE(oneByte);
  EXPECT_EQ(oneByte->innerFZHV, hexBytes("AA"));

  Bytes tier2 = concat(header, hexBytes("AA"));
  // Tier byte 2 is refused while the 0 here and the 1 above are accepted.
  tier2[4] = 2;
  EXPECT_FALSE(RelayFramePacket::unpack(tier2));
  Bytes foreign = concat(header, hexBytes("AA"));
  foreign[3] = '3';
  EXPECT_FALSE(RelayFramePacket::unpack(foreign));
}

TEST(RelayFramePacketTest, KeyframesAreInnerFramesWithKeyByte1) {
  const std::pair<Bytes, bool> cases[] = {
      {hexBytes("46 5A 48 56 01"), true},
      {hexBytes("46 5A 48 56 01 0000 0000 65"), true},
      {hexBytes("46 5A 48 56 00 0000 0000 65"), false},
      {hexBytes("46 5A 48 56 02"), false},
      {hexBytes("46 5A 48 56"), false},
      {hexBytes("46 5A 46 52 01"), false},
  };
  for (const auto& [inner, key] : cases) {
    SCOPED_TRACE(::testing::PrintToString(inner));
    EXPECT_EQ((RelayFramePacket{StreamTier::primary, 0, 0, inner}.isKeyframe()), key);
  }
}

TEST(RelayFramePacketTest, MetadataTakesParameterSetsFromTheHeaderElseFromThePayload) {
  struct Case {
    const char* name;
    Bytes frame;
    Parsed expected;
  };
  const Case cases[] = {
      {"keyframe without header sets",
       H264FrameRecord::pack(avccWithSets, true, std::nullopt, std::nullopt),
       Parsed{true, true, sps, pps, avccWithSets, true}},
      {"keyframe with both header sets",
       H264FrameRecord::pack(avccWithSets, true, hexBytes("67 01"), hexBytes("68 02")),
       Parsed{true, true, hexBytes("67 01"), hexBytes("68 02"), avccWithSets, false}},
      {"keyframe with only the SPS in its header",
       H264FrameRecord::pack(avccWithSets, true, hexBytes("67 01"), std::nullopt),
       Parsed{true, true, hexBytes("67 01"), pps, avccWithSets, true}},
      {"keyframe with sets nowhere",
       H264FrameRecord::pack(avccSliceOnly, true, std::nullopt, std::nullopt),
       Parsed{true, true, std::nullopt, std::nullopt, avccSliceOnly, true}},
      {"keyframe whose header sets take every byte", hexBytes("46 5A 48 56 01 0001 0001 67 68"),
       Parsed{true, true, hexBytes("67"), hexBytes("68"), std::nullopt, false}},
      {"non-key frame", H264FrameRecord::pack(avccWithSets, false, sps, pps),
       Parsed{true, false, std::nullopt, std::nullopt, std::nullopt, false}},
      {"not an FZHV frame", asciiBytes("JPEG bytes, not video"),
       Parsed{false, true, std::nullopt, std::nullopt, std::nullopt, false}},
      {"bare 9-byte header", hexBytes("46 5A 48 56 01 0000 0000"),
       Parsed{false, true, std::nullopt, std::nullopt, std::nullopt, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RelayFramePacket::parseFZHVMetadata(c.frame), c.expected);
  }
}

TEST(RelayFramePacketTest, RebuildingMovesTheFoundSetsIntoTheHeaderAndKeepsThePayload) {
  const auto parsed = RelayFramePacket::parseFZHVMetadata(
      H264FrameRecord::pack(avccWithSets, true, std::nullopt, std::nullopt));
  ASSERT_TRUE(parsed.sps && parsed.pps && parsed.avccPayload);
  const Bytes rebuilt =
      RelayFramePacket::buildFZHVFrame(true, *parsed.sps, *parsed.pps, *parsed.avccPayload);
  // The found sets go into the header with lengths 0004, while the payload keeps its own SPS and
  // PPS units unchanged.
  EXPECT_EQ(rebuilt, concat(concat(concat(hexBytes("46 5A 48 56 01 0004 0004"), sps), pps),
                            avccWithSets));
  // With both sets now in the header, parsing the rebuilt frame needs no injection.
  EXPECT_FALSE(RelayFramePacket::parseFZHVMetadata(rebuilt).needsParamInjection);
}

TEST(RelayFramePacketTest, NowMicrosIsTheMonotonicClock) {
  using namespace std::chrono;
  const auto before = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  const std::uint64_t now = RelayFramePacket::nowMicros();
  const auto after = duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
  // Bracketing with steady_clock readings holds nowMicros to the same monotonic clock in
  // microseconds.
  EXPECT_GE(now, std::uint64_t(before));
  EXPECT_LE(now, std::uint64_t(after));
}

}  // namespace

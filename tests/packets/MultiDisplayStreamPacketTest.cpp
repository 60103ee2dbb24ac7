/*
 * Checks the 24-byte big-endian header that MultiDisplayStreamPacket writes ahead of its video
 * bytes and reads back, and the title and JSON forms of DisplayDescriptor. Each packet test packs
 * or builds bytes by hand and compares them with what unpack accepts or refuses. The descriptor
 * tests compare JSON as parsed objects, so key order and spacing never affect the result.
 */
#include "packets/MultiDisplayStreamPacket.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "packets/ByteTestHelpers.h"
#include "packets/DisplayDescriptor.h"

namespace {

using orvessa::Bytes;
using orvessa::DisplayDescriptor;
using orvessa::MultiDisplayStreamPacket;
using orvessa::test::concat;
using orvessa::test::countingBytes;
using orvessa::test::hexBytes;

TEST(MultiDisplayStreamPacketTest, PackWritesTheBigEndianLayoutAndUnpackReadsItBack) {
  const MultiDisplayStreamPacket packet{0x01020304, 2, true, 0x1122334455667788, 256, 1080,
                                        countingBytes(5)};
  const Bytes bytes = packet.pack();
  // Header bytes after the four magic bytes: id 0x01020304, one index byte, one keyframe byte, the
  // 8-byte value, width 0x0100 = 256, height 0x0438 = 1080, then two zero bytes. That is
  // 4+4+1+1+8+2+2+2 = 24 bytes before the five payload bytes.
  EXPECT_EQ(bytes, concat(hexBytes("41 50 56 44 01020304 02 01 1122334455667788 0100 0438 0000"),
                          countingBytes(5)));
  const auto decoded = MultiDisplayStreamPacket::unpack(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, packet);
}

TEST(MultiDisplayStreamPacketTest, UnpackAcceptsAnyHeaderOf24Bytes) {
  // The final two bytes are FFFF here rather than the zero that pack writes, and the header is
  // still accepted.
  const Bytes header = hexBytes("41 50 56 44 00000001 00 02 0000000000000000 0000 0000 FFFF");
  const auto packet = MultiDisplayStreamPacket::unpack(header);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->videoData.empty());
  EXPECT_FALSE(packet->isKeyframe);  // only the value 1 means keyframe

  // Dropping the last byte leaves 23 bytes, one short of a full header, so unpack refuses it.
  EXPECT_FALSE(MultiDisplayStreamPacket::unpack(Bytes(header.begin(), header.end() - 1)));
  Bytes foreign = header;
  foreign[0] = 'B';
  EXPECT_FALSE(MultiDisplayStreamPacket::unpack(foreign));
}

// A primary 800x600 display with id 7, index 0 and scale 2.0, shared by the descriptor tests
// below.
DisplayDescriptor builtIn() { return {7, 0, "Built-in", 800, 600, true, 2.0}; }

TEST(DisplayDescriptorTest, TitleNamesSizeAndMarksThePrimaryDisplay) {
  // Only a primary display gets the trailing marker after the bracketed size.
  EXPECT_EQ(builtIn().displayTitle(), "Built-in [800x600] (主螢幕)");
  DisplayDescriptor external{9, 1, "LG 外接", 1920, 1080, false, 1.0};
  EXPECT_EQ(external.displayTitle(), "LG 外接 [1920x1080]");
}

TEST(DisplayDescriptorTest, JSONHoldsExactlyTheSevenKeysAndRoundTrips) {
  // Parsing both sides compares values rather than text, so key order and spacing cannot make this
  // fail.
  const auto json = nlohmann::json::parse(builtIn().encodeJSON());
  EXPECT_EQ(json, nlohmann::json::parse(R"({"id":7,"index":0,"name":"Built-in","width":800,
      "height":600,"isPrimary":true,"scaleFactor":2.0})"));
  const auto decoded = DisplayDescriptor::decodeJSON(builtIn().encodeJSON());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, builtIn());
  // Equal descriptors hash equal, which hash-based containers of DisplayDescriptor depend on.
  EXPECT_EQ(std::hash<DisplayDescriptor>{}(*decoded), std::hash<DisplayDescriptor>{}(builtIn()));
}

TEST(DisplayDescriptorTest, DecodingNeedsEveryKeyWithItsType) {
  const auto good = nlohmann::json::parse(builtIn().encodeJSON());
  // Removing any one of the seven keys alone is enough for decoding to fail.
  for (const char* key : {"id", "index", "name", "width", "height", "isPrimary", "scaleFactor"}) {
    SCOPED_TRACE(key);
    nlohmann::json missing = good;
    missing.erase(key);
    EXPECT_FALSE(DisplayDescriptor::decodeJSON(missing.dump()));
  }
  // id must be a non-negative integer that fits in 32 bits (4294967296 is 2^32), width must be an
  // integer, a bool field does not accept 1, and null is refused.
  const std::pair<const char*, nlohmann::json> wrongTypes[] = {
      {"id", -1},        {"id", 4294967296}, {"id", "7"},         {"width", 1.5},
      {"name", 3},       {"isPrimary", 1},   {"scaleFactor", "2"}, {"index", nullptr},
  };
  for (const auto& [key, value] : wrongTypes) {
    SCOPED_TRACE(std::string(key) + " = " + value.dump());
    nlohmann::json bad = good;
    bad[key] = value;
    EXPECT_FALSE(DisplayDescriptor::decodeJSON(bad.dump()));
  }
  // A valid JSON array and a JSON text cut off mid-value are both refused.
  EXPECT_FALSE(DisplayDescriptor::decodeJSON("[1,2]"));
  EXPECT_FALSE(DisplayDescriptor::decodeJSON("{\"id\":"));

  nlohmann::json integerScale = good;
  // An integer scale factor is accepted and widened, so 1 decodes as 1.0.
  integerScale["scaleFactor"] = 1;
  const auto decoded = DisplayDescriptor::decodeJSON(integerScale.dump());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->scaleFactor, 1.0);
}

}  // namespace

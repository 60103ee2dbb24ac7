#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "packets/H264FrameRecord.h"
#include "packets/H264SendTimeSEI.h"

namespace {

using orvessa::Bytes;
using orvessa::ByteView;
using orvessa::H264FrameRecord;
using orvessa::H264SendTimeSEI;

Bytes avcc(const std::vector<Bytes>& units) {
  Bytes out;
  for (const auto& nal : units) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// A start code (00 00 00..02) inside a NAL unit would cut it short for any Annex-B reader.
bool holdsStartCode(const Bytes& nal) {
  for (std::size_t i = 2; i < nal.size(); ++i) {
    if (nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] <= 0x02) return true;
  }
  return false;
}

const Bytes slice{0x41, 0x9a, 0x02, 0x04};
const Bytes idrSlice{0x65, 0x88, 0x84, 0x00};

TEST(H264SendTimeSEITest, TimesRoundTripAndZeroRunsAreEscaped) {
  const std::uint64_t times[] = {
      0,                       // eight zero bytes
      0x0000000300000000,      // 00 00 03 in the data itself
      0x0000010000000200,      // 00 00 01 and 00 00 02: start codes if left as they are
      1'765'000'000'123'456,   // a real time, microseconds since 1970
      UINT64_MAX,
  };
  for (const auto time : times) {
    SCOPED_TRACE(time);
    const Bytes nal = H264SendTimeSEI::nalUnit(time);
    EXPECT_EQ(nal[0] & 0x1F, H264SendTimeSEI::nalTypeSEI);
    EXPECT_FALSE(holdsStartCode(nal));
    EXPECT_EQ(nal.back(), 0x80) << "the rbsp stop bit ends the unit";
    EXPECT_EQ(H264SendTimeSEI::readNalUnit(nal), time);
    EXPECT_EQ(H264SendTimeSEI::read(avcc({nal, slice})), time);
  }
  // header, type, size, 16 UUID, 8 time, trailing bits; time 0 needs 3 escapes in its zero run.
  EXPECT_EQ(H264SendTimeSEI::nalUnit(0).size(), 1u + 2 + 16 + 8 + 1 + 3);
  EXPECT_EQ(H264SendTimeSEI::nalUnit(0x0102030405060708).size(), 1u + 2 + 16 + 8 + 1);
}

// The picture checksum follows the time in the same message: a reader that wants only the time
// (as every student before the checksum did: a message at least as long as uuid + time) keeps
// reading it, and a message without one carries none.
TEST(H264SendTimeSEITest, AChecksumRidesAfterTheTimeAndOnlyWhenGiven) {
  const std::uint64_t time = 1'765'000'000'123'456;
  const std::uint64_t checksums[] = {0, 0x0000010000000300, UINT64_MAX};
  for (const auto checksum : checksums) {
    SCOPED_TRACE(checksum);
    const Bytes nal = H264SendTimeSEI::nalUnit(time, checksum);
    EXPECT_FALSE(holdsStartCode(nal));
    EXPECT_EQ(H264SendTimeSEI::readNalUnit(nal), time);
    const auto stamp = H264SendTimeSEI::readStamp(avcc({nal, slice}));
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->sendTimeUs, time);
    EXPECT_EQ(stamp->pictureChecksum, checksum);
  }
  // The message's declared size (the second byte) grows by the checksum's 8 bytes.
  EXPECT_EQ(H264SendTimeSEI::nalUnit(time, 1)[2], H264SendTimeSEI::nalUnit(time)[2] + 8);
  const auto withoutChecksum = H264SendTimeSEI::readStamp(avcc({H264SendTimeSEI::nalUnit(time), slice}));
  ASSERT_TRUE(withoutChecksum);
  EXPECT_FALSE(withoutChecksum->pictureChecksum);
}

TEST(H264SendTimeSEITest, StampPutsTheTimeFirstInThePayloadAndKeepsTheRest) {
  const Bytes sps{0x67, 0x42, 0xc0, 0x1e};
  const Bytes pps{0x68, 0xce, 0x3c, 0x80};
  const Bytes aud{0x09, 0xf0};
  struct Case {
    std::vector<Bytes> units;
    std::vector<Bytes> expected;  // what the stamped payload holds, the SEI as {}
  };
  const Case cases[] = {
      {{idrSlice}, {{}, idrSlice}},
      {{slice, slice}, {{}, slice, slice}},
      {{aud, idrSlice}, {aud, {}, idrSlice}},  // the delimiter stays first
  };
  const Bytes sei = H264SendTimeSEI::nalUnit(42);
  for (const auto& c : cases) {
    const Bytes record = H264FrameRecord::pack(avcc(c.units), true, ByteView(sps), ByteView(pps));
    const Bytes stamped = H264SendTimeSEI::stamp(record, 42);
    const auto frame = H264FrameRecord::unpack(stamped);
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->key);
    EXPECT_EQ(frame->sps, sps);
    EXPECT_EQ(frame->pps, pps);
    std::vector<Bytes> expected = c.expected;
    for (auto& unit : expected) {
      if (unit.empty()) unit = sei;
    }
    EXPECT_EQ(frame->annexB, avcc(expected));
    EXPECT_EQ(H264SendTimeSEI::read(frame->annexB), 42u);
  }
  // Anything else passes unchanged.
  const Bytes notARecord{'J', 'P', 'E', 'G', 1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(H264SendTimeSEI::stamp(notARecord, 42), notARecord);
}

// A peer controls every byte: whatever it sends reads as no time, within the bytes given.
TEST(H264SendTimeSEITest, MalformedForeignOrMisplacedSEIReadsAsNoTime) {
  const Bytes good = H264SendTimeSEI::nalUnit(0x1122334455667788);
  for (std::size_t n = 0; n < good.size() - 1; ++n) {
    SCOPED_TRACE(n);
    const Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(H264SendTimeSEI::readNalUnit(truncated));
    Bytes payload = avcc({good, slice});
    payload.resize(4 + n);  // the unit's length says more than follows
    EXPECT_FALSE(H264SendTimeSEI::read(payload));
  }
  Bytes otherUuid = good;
  otherUuid[5] ^= 0x01;
  Bytes sizeTooLarge = good;
  sizeTooLarge[2] = 0xF0;
  const Bytes endlessType{0x06, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes endlessSize{0x06, 0x05, 0xFF, 0xFF};
  const Bytes otherMessage{0x06, 0x01, 0x02, 0xAA, 0xBB, 0x80};  // pic timing, 2 bytes
  for (const auto& nal : {otherUuid, sizeTooLarge, endlessType, endlessSize, otherMessage}) {
    EXPECT_FALSE(H264SendTimeSEI::readNalUnit(nal));
    EXPECT_FALSE(H264SendTimeSEI::read(avcc({nal, slice})));
  }
  // Found behind another message of the same unit.
  Bytes twoMessages{0x06, 0x01, 0x02, 0xAA, 0xBB};
  twoMessages.insert(twoMessages.end(), good.begin() + 1, good.end());
  EXPECT_EQ(H264SendTimeSEI::readNalUnit(twoMessages), 0x1122334455667788u);
  // After the first slice, or beyond the units scanned, it is not looked for.
  EXPECT_FALSE(H264SendTimeSEI::read(avcc({slice, good})));
  std::vector<Bytes> manyFillers(H264SendTimeSEI::maxUnitsScanned, Bytes{0x0c, 0xff, 0x80});
  manyFillers.push_back(good);
  EXPECT_FALSE(H264SendTimeSEI::read(avcc(manyFillers)));
  // A zero length or an empty payload.
  EXPECT_FALSE(H264SendTimeSEI::read(Bytes{0, 0, 0, 0, 0x06}));
  EXPECT_FALSE(H264SendTimeSEI::read(Bytes{}));
}

}  // namespace

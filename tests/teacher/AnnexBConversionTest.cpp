// H.264 elementary streams into the frame records the student decodes.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "packets/ByteTestHelpers.h"
#include "packets/H264FrameRecord.h"
#include "playback/LibavcodecH264Decoder.h"
#include "support/TempDir.h"
#include "teacher/AnnexBReader.h"
#include "teacher/FrameRecordWriter.h"

namespace {

using namespace orvessa;
using orvessa::test::hexBytes;
using orvessa::test::TempDir;

// Four fixed NAL units reused as building blocks in the synthetic tests below.
const Bytes sps = hexBytes("67 42 C0 1F");
const Bytes pps = hexBytes("68 CE 3C 80");
const Bytes idr = hexBytes("65 88 84 21");
const Bytes inter = hexBytes("41 9A 02 03");

H264AccessUnit unit(std::vector<Bytes> nalUnits) { return H264AccessUnit{std::move(nalUnits)}; }

// AVCC framing: each NAL unit is preceded by its size as four big-endian bytes, so a 4-byte unit
// gets 00 00 00 04 in front.
Bytes avcc(std::initializer_list<Bytes> nalUnits) {
  Bytes out;
  for (const auto& nal : nalUnits) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// 30 frames of ffmpeg's test picture, a keyframe every 15, no B-frames: what the tool's users
// are told to make.
std::filesystem::path makeClip(const TempDir& folder, int frames = 30) {
  const auto path = folder / "clip.h264";
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=30 "
      "-frames:v " + std::to_string(frames) +
      " -c:v libx264 -g 15 -keyint_min 15 -sc_threshold 0 -bf 0 -pix_fmt yuv420p -f h264 '" +
      path.string() + "'";
  // -1 means the shell could not run; otherwise the exit must be normal with status 0. A failure
  // is only recorded, and the path is still returned, so the test goes on and its open reports the
  // missing or empty clip.
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "ffmpeg failed: " << command;
  }
  return path;
}

// Access units that give no record are dropped here, so the result has one entry per picture the
// writer kept.
std::vector<VideoFrameRecord> readRecords(AnnexBReader& reader) {
  FrameRecordWriter writer;
  std::vector<VideoFrameRecord> records;
  while (auto accessUnit = reader.next()) {
    if (auto record = writer.record(*accessUnit)) records.push_back(std::move(*record));
  }
  return records;
}

TEST(AnnexBConversionTest, ClipBecomesOneRecordPerPictureThatTheStudentsDecoderShows) {
  TempDir folder;
  const auto clip = makeClip(folder);
  std::string error;
  auto reader = AnnexBReader::open(clip, error);
  ASSERT_TRUE(reader) << error;
  const auto records = readRecords(*reader);
  // 30 records for 30 frames means no access unit was dropped.
  ASSERT_EQ(records.size(), 30u);

  LibavcodecH264Decoder decoder(LibavcodecH264Decoder::Options{1, false});
  int pictures = 0;
  int errors = 0;
  decoder.onDecodeError = [&] { ++errors; };
  decoder.start([&](const DecodedPicture& picture) {
    ++pictures;
    EXPECT_EQ(picture.width(), 320);
    EXPECT_EQ(picture.height(), 240);
  });
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    // With -g 15 and no scene cuts, records 0 and 15 are the keyframes.
    EXPECT_EQ(records[i].isKeyframe, i % 15 == 0);
    const auto frame = H264FrameRecord::unpack(records[i].fzhv);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->key, records[i].isKeyframe);
    // Keyframes carry the parameter sets in the header and nowhere else; other frames carry none.
    EXPECT_EQ(frame->sps.has_value(), frame->key);
    EXPECT_EQ(frame->pps.has_value(), frame->key);
    if (frame->sps) {
      EXPECT_EQ((*frame->sps)[0] & 0x1F, 7);
    }
    if (frame->pps) {
      EXPECT_EQ((*frame->pps)[0] & 0x1F, 8);
    }
    // Parameter sets must appear only in the header; finding any in the payload would mean they
    // were sent twice.
    const auto inPayload = H264FrameRecord::extractParameterSetsFromAVCC(frame->annexB);
    EXPECT_FALSE(inPayload.sps || inPayload.pps);

    decoder.decode(frame->annexB, frame->key,
                   frame->sps ? std::optional<ByteView>(*frame->sps) : std::nullopt,
                   frame->pps ? std::optional<ByteView>(*frame->pps) : std::nullopt);
  }
  // Each record yields one picture with no decode error, so each frame is decodable by itself
  // given its header's parameter sets.
  EXPECT_EQ(pictures, 30);
  EXPECT_EQ(errors, 0);

  // A second pass (--repeat) reads the same records again.
  reader->rewind();
  const auto again = readRecords(*reader);
  ASSERT_EQ(again.size(), records.size());
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(again[i].fzhv, records[i].fzhv);
}

TEST(AnnexBConversionTest, KeyframesCarryTheNewestParameterSetsAndEarlierPicturesAreLeftOut) {
  FrameRecordWriter writer;
  // An inter picture before any keyframe cannot be decoded by anyone.
  EXPECT_FALSE(writer.record(unit({inter})));
  // A keyframe with its parameter sets in the same access unit.
  auto key = writer.record(unit({sps, pps, idr}));
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->isKeyframe);
  EXPECT_EQ(H264FrameRecord::unpack(key->fzhv),
            (H264FrameRecord::Frame{avcc({idr}), true, sps, pps}));
  // An inter picture keeps its SEI and slices and carries no parameter sets.
  const Bytes sei = hexBytes("06 05 01 AA 80");
  auto next = writer.record(unit({sei, inter}));
  ASSERT_TRUE(next);
  EXPECT_EQ(H264FrameRecord::unpack(next->fzhv),
            (H264FrameRecord::Frame{avcc({sei, inter}), false, std::nullopt, std::nullopt}));
  // New parameter sets in an access unit of their own reach the next keyframe's header.
  const Bytes newerSPS = hexBytes("67 64 00 28");
  // A unit holding only parameter sets gives no record and is not counted as skipped.
  EXPECT_FALSE(writer.record(unit({newerSPS})));
  auto later = writer.record(unit({idr}));
  ASSERT_TRUE(later);
  // The header takes the newest SPS together with the PPS from before, since no newer PPS arrived.
  EXPECT_EQ(H264FrameRecord::unpack(later->fzhv),
            (H264FrameRecord::Frame{avcc({idr}), true, newerSPS, pps}));
  EXPECT_EQ(writer.skippedBeforeFirstKeyframe(), 1u);
}

TEST(AnnexBConversionTest, AccessUnitSplitsAtThreeAndFourByteStartCodes) {
  // Four- and three-byte start codes are mixed, with a stray 00 and a trailing 0000; the expected
  // units show these zero bytes are not part of any NAL unit.
  const Bytes stream = hexBytes("00000001 6742C01F 000001 68CE3C80 00 00000001 65888421 0000");
  const auto split = AnnexBReader::splitNALUnits(stream);
  EXPECT_EQ(split.nalUnits, (std::vector<Bytes>{sps, pps, idr}));
  EXPECT_TRUE(split.isKeyframe());
  // The same units with `inter` in place of `idr` are not a keyframe.
  EXPECT_FALSE(unit({sps, pps, inter}).isKeyframe());
}

TEST(AnnexBConversionTest, FilesThatAreNotElementaryStreamsAreRefusedWithAReason) {
  TempDir folder;
  const auto notH264 = folder / "sound.wav";
  std::ofstream(notH264, std::ios::binary) << "RIFF\x24\0\0\0WAVEfmt ";
  std::string error;
  EXPECT_FALSE(AnnexBReader::open(notH264, error));
  EXPECT_NE(error.find("not an H.264 elementary stream"), std::string::npos) << error;
  // The same error string is reused; this failure must set a new message.
  EXPECT_FALSE(AnnexBReader::open(folder / "missing.h264", error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

}  // namespace

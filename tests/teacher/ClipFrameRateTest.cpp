// The frame rate `orvessa-teacher stream` reads from a clip's own timing.

#include "teacher/ClipFrameRate.h"

#include <gtest/gtest.h>

#include "TeacherTestClip.h"
#include "packets/H264FrameRecord.h"
#include "playback/LibavcodecH264Decoder.h"
#include "support/TempDir.h"
#include "teacher/FrameRecordWriter.h"

namespace {

using namespace orvessa;
using namespace orvessa::test;

// How many pictures the student's decoder makes of the clip's records.
int picturesShown(AnnexBReader& clip) {
  LibavcodecH264Decoder decoder(LibavcodecH264Decoder::Options{1, false});
  int pictures = 0;
  decoder.start([&](const DecodedPicture&) { ++pictures; });
  FrameRecordWriter writer;
  while (auto unit = clip.next()) {
    const auto record = writer.record(*unit);
    if (!record) continue;
    const auto frame = H264FrameRecord::unpack(record->fzhv);
    decoder.decode(frame->annexB, frame->key,
                   frame->sps ? std::optional<ByteView>(*frame->sps) : std::nullopt,
                   frame->pps ? std::optional<ByteView>(*frame->pps) : std::nullopt);
  }
  clip.rewind();
  return pictures;
}

TEST(ClipFrameRateTest, ReadsTheRateTheClipDeclaresAndNoneWhenItDeclaresNone) {
  struct Case {
    const char* rate;
    bool withoutTiming;
    std::optional<double> declared;
  };
  const Case cases[] = {
      {"25", false, 25.0},
      {"60", false, 60.0},
      {"30000/1001", false, 30000.0 / 1001},
      {"25", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + (c.withoutTiming ? " without timing" : ""));
    TempDir folder;
    const auto file = folder / "clip.h264";
    encodeTeacherTestClip(file, 6, 3, c.rate);
    if (c.withoutTiming) removeTimingInformation(file);
    std::string error;
    auto clip = AnnexBReader::open(file, error);
    ASSERT_TRUE(clip) << error;

    const auto declared = ClipFrameRate::declaredBy(*clip);
    ASSERT_EQ(declared.has_value(), c.declared.has_value());
    if (declared) {
      EXPECT_DOUBLE_EQ(*declared, *c.declared);
    }
    // Left at the start: every picture is still there to stream, and each one decodes (the
    // clip without timing is a sound clip, not a broken one).
    EXPECT_EQ(picturesShown(*clip), 6);
  }
}

}  // namespace

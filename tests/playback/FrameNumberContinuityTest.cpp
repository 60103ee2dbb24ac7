// Lost reference frames told from the stream itself, on clips the ffmpeg tool encodes: in the
// encoder's profiles (scaling matrices and 4:4:4 included), an unbroken stream passes, a frame
// left out is caught at the next one, and the keyframe after it starts the judging again.

#include <gtest/gtest.h>

#include "H264TestClip.h"
#include "playback/FrameNumberContinuity.h"
#include "support/TempDir.h"

namespace orvessa::test {
namespace {

struct Case {
  const char* what;
  std::string options;
};

TEST(FrameNumberContinuity, ALostReferenceIsCaughtAtTheNextFrameAndTheKeyframeAfterItStartsAgain) {
  TempDir folder;
  const Case cases[] = {
      {"baseline", "-profile:v baseline"},
      {"high", "-profile:v high"},
      {"high with scaling matrices and 4:4:4", "-profile:v high444 -pix_fmt yuv444p -x264-params cqm=jvt"},
      {"main", "-profile:v main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto clip = makeH264TestClip("testsrc2=size=160x96:rate=30", 24, 12,
                                       folder.path() / "clip.h264", c.options);
    ASSERT_EQ(clip.size(), 24u);
    ASSERT_TRUE(clip[0].key && clip[12].key);

    FrameNumberContinuity whole;
    for (const auto& frame : clip) EXPECT_TRUE(whole.continues(frame.avcc(true)));

    FrameNumberContinuity lossy;
    std::vector<std::size_t> refused;
    for (std::size_t i = 0; i < clip.size(); ++i) {
      if (i == 5) continue;  // lost on the way
      if (!lossy.continues(clip[i].avcc(true))) refused.push_back(i);
    }
    // Frame 6 follows the lost one; frames 7 to 11 are not judged (the stream waits for a
    // keyframe anyway); from keyframe 12 on everything continues again.
    EXPECT_EQ(refused, std::vector<std::size_t>{6});
  }
}

TEST(FrameNumberContinuity, AFrameToldLostRefusesTheNextInterFrameButNotAKeyframe) {
  TempDir folder;
  const auto clip = makeH264TestClip("testsrc2=size=160x96:rate=30", 16, 8,
                                     folder.path() / "clip.h264", "");
  ASSERT_EQ(clip.size(), 16u);
  FrameNumberContinuity continuity;
  std::vector<std::size_t> refused;
  for (std::size_t i = 0; i < clip.size(); ++i) {
    // A whole message lost just before frame 3, and one just before keyframe 8: the keyframe
    // needs nothing that came before it.
    if (i == 3 || i == 8) continuity.noteLostFrame();
    if (!continuity.continues(clip[i].avcc(true))) refused.push_back(i);
  }
  EXPECT_EQ(refused, std::vector<std::size_t>{3});
}

TEST(FrameNumberContinuity, UnreadableFramesAndAStreamWithoutParameterSetsPassThrough) {
  FrameNumberContinuity continuity;
  const Bytes inter{0, 0, 0, 3, 0x41, 0x9a, 0x02};  // a slice, but no SPS seen yet
  EXPECT_TRUE(continuity.continues(inter));
  EXPECT_TRUE(continuity.continues(Bytes{0, 0, 0, 9, 0x41}));  // a length past the end
  EXPECT_TRUE(continuity.continues(Bytes{}));
  continuity.rememberSPS(Bytes{0x67});  // too short to read
  EXPECT_TRUE(continuity.continues(inter));
}

}  // namespace
}  // namespace orvessa::test

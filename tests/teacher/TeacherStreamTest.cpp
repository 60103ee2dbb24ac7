// What `orvessa-teacher stream` puts on the link, read by a student end in this process.

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "FakeStudent.h"
#include "TeacherTestClip.h"
#include "packets/H264FrameRecord.h"
#include "packets/H264SendTimeSEI.h"
#include "packets/RelayFramePacket.h"
#include "playback/LibavcodecH264Decoder.h"
#include "support/TempDir.h"
#include "teacher/AnnexBReader.h"
#include "teacher/FrameRecordWriter.h"
#include "teacher/InterruptFlag.h"
#include "teacher/TeacherTool.h"

namespace {

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

ToolRun runTool(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "orvessa-teacher");
  std::ostringstream out, err;
  std::istringstream in;
  ToolRun run;
  run.status = TeacherTool::main(arguments, out, err, in, "test");
  run.out = out.str();
  run.err = err.str();
  return run;
}

std::filesystem::path makeClip(const TempDir& folder, int frames, int gop) {
  const auto path = folder / "clip.h264";
  encodeTeacherTestClip(path, frames, gop);
  return path;
}

struct TeacherStreamTest : ::testing::Test {
  TempDir folder;
  FakeStudent student;
  std::string target() const { return "127.0.0.1:" + std::to_string(student.port()); }
};

// Which picture of the clip `record` is; -1 when it is none of them. Every record leaves with its
// send time: the clip's record with that time stamped in, a moment ago on this machine's clock.
int clipIndex(const std::vector<VideoFrameRecord>& clip, const Bytes& record) {
  const auto header = H264FrameRecord::readHeader(record);
  if (!header) return -1;
  const auto sentAt = H264SendTimeSEI::read(ByteView(record).subspan(header->payloadStart));
  if (!sentAt) return -1;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const auto age = now - std::chrono::microseconds(static_cast<std::int64_t>(*sentAt));
  EXPECT_GE(age.count(), 0);
  EXPECT_LT(age, std::chrono::minutes(1));
  for (std::size_t i = 0; i < clip.size(); ++i) {
    if (H264SendTimeSEI::stamp(clip[i].fzhv, *sentAt) == record) return static_cast<int>(i);
  }
  return -1;
}

// The clip's records as the tool makes them, read straight from the file.
std::vector<VideoFrameRecord> clipRecords(const std::filesystem::path& clip) {
  std::string error;
  auto reader = AnnexBReader::open(clip, error);
  EXPECT_TRUE(reader) << error;
  std::vector<VideoFrameRecord> records;
  FrameRecordWriter writer;
  while (reader) {
    auto unit = reader->next();
    if (!unit) break;
    if (auto record = writer.record(*unit)) records.push_back(std::move(*record));
  }
  return records;
}

// The link may drop a frame when the machine is busy (it refuses the newest video rather than
// queue it), so these tests name the frames that arrived instead of counting on all of them.
TEST_F(TeacherStreamTest, AKeyframeRequestIsAnsweredWithTheLastKeyframeAtOnce) {
  const auto clip = makeClip(folder, 40, 30);
  const auto records = clipRecords(clip);
  ASSERT_EQ(records.size(), 40u);
  // After the fifth frame the student asks for a keyframe, as it does when it cannot decode.
  student.setOnVideo([this](const FakeStudent::Video&, std::size_t count) {
    if (count == 5) student.send(CommandMessage(CommandType::requestKeyframe, "fake-1", "Fake"));
  });
  const auto run = runTool({"stream", target(), clip.string(), "--fps", "60"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("stream: sent 40 frames (2 keyframes"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("sent again on request"), std::string::npos) << run.out;

  std::vector<int> arrived;
  for (const auto& video : student.videos()) {
    EXPECT_FALSE(video.tiered);
    arrived.push_back(clipIndex(records, video.bytes));
  }
  ASSERT_GE(arrived.size(), 6u);
  EXPECT_EQ(arrived.front(), 0);
  EXPECT_EQ(std::count(arrived.begin(), arrived.end(), -1), 0);
  // The first keyframe comes again after the request, long before the clip's next one.
  const auto again = std::find(arrived.begin() + 5, arrived.end(), 0);
  ASSERT_NE(again, arrived.end());
  EXPECT_LT(*(again - 1), 30);
  EXPECT_TRUE(std::is_sorted(arrived.begin(), again));

  const auto commands = student.commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[0].type(), CommandType::hello);
  EXPECT_EQ(commands[0].payload(), "teacher");
  EXPECT_EQ(commands[1].type(), CommandType::streamStart);
  EXPECT_EQ(commands[1].payload(), std::nullopt);
  EXPECT_EQ(commands.back().type(), CommandType::streamStop);
}

TEST_F(TeacherStreamTest, TieredFramesCarryTheTierASequenceAndTheUnchangedRecord) {
  const auto clip = makeClip(folder, 10, 5);
  const auto records = clipRecords(clip);
  const auto run = runTool({"stream", target(), clip.string(), "--fps", "60", "--tier", "1"});
  ASSERT_EQ(run.status, 0) << run.err;

  const auto videos = student.videos();
  ASSERT_GE(videos.size(), 2u);
  std::optional<std::uint32_t> lastSeq;
  for (std::size_t i = 0; i < videos.size(); ++i) {
    SCOPED_TRACE("video " + std::to_string(i));
    EXPECT_TRUE(videos[i].tiered);
    const auto packet = RelayFramePacket::unpack(videos[i].bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->tier, StreamTier::secondary);
    EXPECT_GT(packet->timestampUs, 0u);
    if (lastSeq) {
      EXPECT_GT(packet->seq, *lastSeq);
    }
    lastSeq = packet->seq;
    const int index = clipIndex(records, packet->innerFZHV);
    ASSERT_GE(index, 0);
    EXPECT_EQ(packet->isKeyframe(), index % 5 == 0);
  }
  EXPECT_EQ(RelayFramePacket::unpack(videos[0].bytes)->seq, 0u);
}

TEST_F(TeacherStreamTest, InterruptingAnEndlessStreamStillTellsTheStudentToStop) {
  const auto clip = makeClip(folder, 10, 5);
  student.setOnVideo([](const FakeStudent::Video&, std::size_t count) {
    if (count == 25) InterruptFlag::request();
  });
  const auto run = runTool({"stream", target(), clip.string(), "--fps", "200", "--repeat", "0"});
  InterruptFlag::clear();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_GE(student.videos().size(), 25u);
  EXPECT_TRUE(student.waitForCommand(CommandType::streamStop, 1s));
}

TEST_F(TeacherStreamTest, PacesAtTheClipsOwnRateAndSaysWhichRateItPacesAt) {
  struct Case {
    const char* name;
    const char* bitstreamFilter;
    bool withoutTiming;
    std::vector<std::string> options;
    const char* said;
  };
  // Each clip is encoded at 25 fps; the bitstream filter gives another clip a tick of 1/1000 s.
  const Case cases[] = {
      {"timed clip", "", false, {}, " at 25 fps (the clip's own rate); "},
      {"--fps given", "", false, {"--fps", "50"}, " at 50 fps (from --fps); "},
      {"no timing", "", true, {}, " at 30 fps (the clip declares no frame rate); "},
      {"container clock", "h264_metadata=tick_rate=2000", false, {},
       " at 30 fps (the clip's timing gives 1000 fps, more than 240: --fps sets the rate); "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clip = folder / (std::string(c.name) + ".h264");
    encodeTeacherTestClip(clip, 3, 3, "25", c.bitstreamFilter);
    if (c.withoutTiming) removeTimingInformation(clip);
    std::vector<std::string> arguments = {"stream", target(), clip.string()};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const auto run = runTool(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("streaming " + clip.string() + c.said), std::string::npos) << run.err;
  }
}

TEST_F(TeacherStreamTest, AClipWithoutAKeyframeIsRefusedBeforeAnyoneIsTold) {
  // A stream cut after its first picture: start codes, but nothing a student could start from.
  const auto cut = folder / "inter-only.h264";
  {
    std::ofstream file(cut, std::ios::binary);
    const unsigned char interFrame[] = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
    file.write(reinterpret_cast<const char*>(interFrame), sizeof interFrame);
  }
  const auto run = runTool({"stream", target(), cut.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("holds no H.264 keyframe"), std::string::npos) << run.err;
  EXPECT_TRUE(student.commands().empty());
}

// A live stream makes a new keyframe for a student that asks, at once, and the pictures it sends
// decode; a second request soon after waits the spacing instead of costing another keyframe now.
TEST_F(TeacherStreamTest, ALiveStreamAnswersAKeyframeRequestWithAFreshKeyframeAtTheNextFrame) {
  // Three seconds at 30 fps with one keyframe of the clip's own: every other keyframe the
  // student sees was made for it.
  const auto clip = makeClip(folder, 90, 90);
  constexpr std::size_t firstRequestAt = 20;
  constexpr std::size_t secondRequestAt = 24;
  std::mutex lock;
  std::vector<std::size_t> keyframesAt;  // arrival counts (1-based) of the keyframes
  student.setOnVideo([&](const FakeStudent::Video& video, std::size_t count) {
    const auto header = H264FrameRecord::readHeader(video.bytes);
    {
      std::lock_guard guard(lock);
      if (header && header->key) keyframesAt.push_back(count);
    }
    if (count == firstRequestAt || count == secondRequestAt) {
      student.send(CommandMessage(CommandType::requestKeyframe, "fake-1", "Fake"));
    }
  });
  const auto run = runTool({"stream", target(), clip.string(), "--live", "--keyframe-interval", "10"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("live at 30 fps"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("libx264 160x120"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("2 keyframe requests, 2 keyframes made for them"), std::string::npos)
      << run.out;

  std::lock_guard guard(lock);
  ASSERT_EQ(keyframesAt.size(), 3u);
  EXPECT_EQ(keyframesAt[0], 1u);
  // The request travels while the next frame is being sent: the keyframe is the frame after it,
  // or the one after that.
  EXPECT_GT(keyframesAt[1], firstRequestAt);
  EXPECT_LE(keyframesAt[1], firstRequestAt + 2);
  // The second request came within 250 ms of that keyframe: it is answered once 250 ms have
  // passed (frames are 33 ms apart), not at once.
  EXPECT_GE(keyframesAt[2], keyframesAt[1] + 8);
  EXPECT_LE(keyframesAt[2], keyframesAt[1] + 10);

  // Every picture that arrived decodes, in the clip's size.
  LibavcodecH264Decoder decoder(LibavcodecH264Decoder::Options{1, false, 0});
  int decoded = 0;
  int errors = 0;
  decoder.onDecodeError = [&] { ++errors; };
  decoder.start([&](const DecodedPicture& picture) {
    EXPECT_EQ(picture.width(), 160);
    EXPECT_EQ(picture.height(), 120);
    ++decoded;
  });
  const auto videos = student.videos();
  for (const auto& video : videos) {
    const auto frame = H264FrameRecord::unpack(video.bytes);
    ASSERT_TRUE(frame);
    std::optional<ByteView> sps, pps;
    if (frame->sps) sps = ByteView(*frame->sps);
    if (frame->pps) pps = ByteView(*frame->pps);
    decoder.decode(frame->annexB, frame->key, sps, pps);
  }
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(decoded, static_cast<int>(videos.size()));
  EXPECT_GE(videos.size(), 80u);
}

// One encoder makes one stream for every target: students that ask at the same moment share one
// keyframe, as a multicast group does.
TEST_F(TeacherStreamTest, StudentsThatAskTogetherShareOneFreshKeyframe) {
  // At 10 fps the two requests have 100 ms to arrive before the next frame is encoded.
  const auto clip = makeClip(folder, 30, 30);
  FakeStudent second;
  constexpr std::size_t requestAt = 10;
  std::mutex lock;
  std::vector<std::size_t> keyframesAt[2];
  auto watch = [&](FakeStudent& who, int which) {
    who.setOnVideo([&, which](const FakeStudent::Video& video, std::size_t count) {
      const auto header = H264FrameRecord::readHeader(video.bytes);
      {
        std::lock_guard guard(lock);
        if (header && header->key) keyframesAt[which].push_back(count);
      }
      if (count == requestAt) who.send(CommandMessage(CommandType::requestKeyframe, "fake", "Fake"));
    });
  };
  watch(student, 0);
  watch(second, 1);
  const auto run = runTool({"stream", target() + ",127.0.0.1:" + std::to_string(second.port()),
                            clip.string(), "--live", "--fps", "10", "--keyframe-interval", "10"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("to 2 of 2 targets"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2 keyframe requests, 1 keyframe made for them"), std::string::npos)
      << run.out;
  std::lock_guard guard(lock);
  for (const auto& at : keyframesAt) {
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GT(at[1], requestAt);
    EXPECT_LE(at[1], requestAt + 2);
  }
}

}  // namespace

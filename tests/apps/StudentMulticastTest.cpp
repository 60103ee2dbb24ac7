// End-to-end over multicast: runs only inside the private network namespace that
// tests/scripts/student_multicast_netns.sh makes (no datagram can leave it).

#include <gtest/gtest.h>
#include <cstdlib>
#include <set>
#include <thread>

#include "StudentProcess.h"
#include "TeacherLink.h"
#include "control/ClassroomAuth.h"
#include "control/ClassroomContext.h"
#include "control/StreamStartPayload.h"
#include "multicast/MulticastProbeStats.h"
#include "multicast/MulticastTransport.h"
#include "net/PeerTransport.h"
#include "packets/AirPlayAudioPacket.h"
#include "playback/H264TestClip.h"
#include "runtime/SystemClock.h"
#include "runtime/WorkerPool.h"
#include "support/MemoryPreferenceStore.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

CommandMessage teacher(CommandType type, std::optional<std::string> payload = std::nullopt) {
  return CommandMessage(type, "teacher-1", "Teacher", std::move(payload));
}

// The classroom settings of this process: the tags of the commands it builds and the TLS of its
// links.
void useTeacherPIN(std::optional<std::string> pin) {
  std::vector<std::string> arguments = {"teacher"};
  if (pin) arguments.insert(arguments.end(), {"--classroom-pin", *pin});
  ClassroomContext::install(std::make_shared<ClassroomContext>(
      arguments, std::make_shared<MemoryPreferenceStore>(), SystemClock::shared()));
}

// 10 ms of a quiet 48 kHz stereo tone as a timestamped audio packet: 1,920 bytes, so it is cut.
Bytes soundChunk(std::uint16_t sequence) {
  AirPlayAudioPacket packet;
  packet.version = 1;
  packet.sequenceNumber = sequence;
  packet.ptsNanoseconds = 1'000'000'000ULL + sequence * 10'000'000ULL;
  packet.sampleRate = 48000;
  packet.channels = 2;
  packet.bits = 16;
  packet.isInterleaved = true;
  packet.pcm.assign(1920, 0);
  for (std::size_t i = 0; i < packet.pcm.size(); i += 2) packet.pcm[i] = std::uint8_t(i);
  return packet.pack();
}

// A figure of the video pipeline's last statistics line ("影像統計 received=N ..."), or -1.
long long lastVideoFigure(const std::string& log, const std::string& name) {
  const auto line = log.rfind("影像統計 ");
  if (line == std::string::npos) return -1;
  const auto at = log.find(" " + name + "=", line);
  if (at == std::string::npos || at > log.find('\n', line)) return -1;
  return std::atoll(log.c_str() + at + name.size() + 2);
}

bool waitForDiagnostic(const StudentProcess& student, const std::string& text,
                       std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (student.diagnosticLog().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(StudentMulticastTest, ProbeReportsCountAndLossOfNumberedDatagrams) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  TempDir home;
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  TeacherLink teacherLink(student.port());
  ASSERT_TRUE(teacherLink.waitFor(CommandType::hello));
  teacherLink.send(teacher(CommandType::multicastProbeStart));
  ASSERT_TRUE(student.waitForLine("組播探測統計已啟動（239.255.42.99:7000）"));

  // The receive thread joins the group just after the start line; give it that moment.
  std::this_thread::sleep_for(300ms);
  auto sender = MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
  sender->startSender(MulticastTransport::probePort);
  const std::set<std::uint32_t> gaps = {10, 11, 50};
  for (std::uint32_t seq = 0; seq < 100; ++seq) {
    if (!gaps.contains(seq)) sender->send(MulticastProbeStats::makeProbePacket(seq, 0));
    std::this_thread::sleep_for(1ms);
  }
  auto report = teacherLink.waitFor(CommandType::multicastProbeReport, 8s);
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->payload());
  const std::string text = *report->payload();
  EXPECT_EQ(text.substr(0, text.find(',')), "97") << text;
  EXPECT_EQ(text.substr(text.rfind(',') + 1), "3.0") << text;

  teacherLink.send(teacher(CommandType::multicastProbeStop));
  EXPECT_TRUE(student.waitForLine("組播探測統計已停止"));
  sender->stop();
}

// The teacher's link comes from 127.0.0.1; a stranger on the group sends from 127.0.0.2 (inside
// the namespace every 127.x.y.z address is this host's).
TEST(StudentMulticastTest, MulticastFramesFromTheTeacherBecomePicturesAndAStrangersAreDropped) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  TempDir home;
  const auto clip = makeH264TestClip("testsrc=size=320x240:rate=30", 15, 15, home / "clip.h264");
  const auto strangersClip =
      makeH264TestClip("testsrc=size=160x120:rate=30", 1, 1, home / "stranger.h264");
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  TeacherLink teacherLink(student.port());
  ASSERT_TRUE(teacherLink.waitFor(CommandType::hello));
  teacherLink.send(teacher(CommandType::streamStart, "multicast"));
  ASSERT_TRUE(student.waitForLine("組播畫面與音訊接收已啟動（239.255.42.99:7100）"));
  std::this_thread::sleep_for(300ms);  // the receive threads join just after the line

  auto stranger = MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
  stranger->startSender(MulticastTransport::videoPort, std::nullopt, "127.0.0.2");
  stranger->send(strangersClip[0].record());
  const std::string dropped = "組播已丟棄非教師來源的封包（127.0.0.2 → 埠 7100，累計 1 個）";
  for (int i = 0; i < 100 && student.diagnosticLog().find(dropped) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(student.diagnosticLog().find(dropped), std::string::npos);
  stranger->stop();

  auto sender = MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
  sender->startSender(MulticastTransport::videoPort);
  const std::string shown = "Headless display: broadcast picture 320x240 shown";
  for (std::size_t i = 0; i < clip.size() && student.diagnosticLog().find(shown) == std::string::npos; ++i) {
    sender->send(clip[i].record());
    std::this_thread::sleep_for(33ms);
  }
  for (int i = 0; i < 100 && student.diagnosticLog().find(shown) == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(student.diagnosticLog().find(shown), std::string::npos);
  EXPECT_EQ(student.diagnosticLog().find("broadcast picture 160x120"), std::string::npos);
  sender->stop();
  teacherLink.send(teacher(CommandType::streamStop));
}

// A teacher with a classroom PIN signs its stream; a stranger on the group sends pictures and
// sound the whole time from 127.0.0.1, the very address of the teacher's link, as a raw socket
// forging the teacher's address would on a LAN (inside the namespace every sender is this host,
// so no raw socket is needed to share the address). Its datagrams pass any check of the source;
// only the tag tells them apart.
TEST(StudentMulticastTest, UnderASigningTeacherAStrangerFromTheTeachersOwnAddressIsNeitherSeenNorHeard) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::string pin = "signed-multicast-4711";
  TempDir home;
  const auto clip = makeH264TestClip("testsrc=size=320x240:rate=30", 30, 15, home / "clip.h264");
  const auto strangersClip =
      makeH264TestClip("testsrc2=size=160x120:rate=30", 4, 1, home / "stranger.h264");
  StudentProcess student(home.path(), {"--classroom-pin", pin});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  useTeacherPIN(pin);
  TeacherLink teacherLink(student.port(), PeerTransport::webSocketParameters());
  ASSERT_TRUE(teacherLink.waitFor(CommandType::hello));

  const auto key = ClassroomAuth::derivedKeyData(pin);
  ASSERT_TRUE(key);
  const MulticastStreamKey stream{*key, MulticastStreamKey::newNonce()};
  teacherLink.send(teacher(CommandType::streamStart, StreamStartPayload::signedMulticast(stream.nonce)));
  ASSERT_TRUE(student.waitForLine("組播畫面與音訊接收已啟動（239.255.42.99:7100）"));
  std::this_thread::sleep_for(300ms);  // the receive threads join just after the line

  auto strangersVideo = MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
  strangersVideo->startSender(MulticastTransport::videoPort, std::nullopt, "127.0.0.1");
  auto strangersSound = MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
  strangersSound->startSender(MulticastTransport::audioPort, std::nullopt, "127.0.0.1");
  auto teachersVideo = MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
  teachersVideo->startSender(MulticastTransport::videoPort, std::nullopt, "127.0.0.1");
  teachersVideo->signDatagrams(stream);

  // The stranger starts first, so its keyframes would be the first pictures if any were taken.
  const std::string teachersPicture = "Headless display: broadcast picture 320x240 shown";
  std::uint16_t sequence = 0;
  for (std::size_t i = 0; i < clip.size(); ++i) {
    strangersVideo->send(strangersClip[i % strangersClip.size()].record());
    strangersSound->send(soundChunk(sequence++));
    std::this_thread::sleep_for(5ms);
    teachersVideo->send(clip[i].record());
    std::this_thread::sleep_for(28ms);
  }
  EXPECT_TRUE(waitForDiagnostic(student, teachersPicture));
  EXPECT_TRUE(waitForDiagnostic(student, "組播已丟棄未通過串流簽章驗證的封包（埠 7100，最近來源 127.0.0.1"));
  EXPECT_TRUE(waitForDiagnostic(student, "組播已丟棄未通過串流簽章驗證的封包（埠 7200，最近來源 127.0.0.1"));
  // The pipeline counts every frame that reached it: none of the stranger's may be among them
  // (headless, only the first picture of a stream is named in the log).
  ASSERT_TRUE(waitForDiagnostic(student, "影像統計 received="));
  std::this_thread::sleep_for(1100ms);  // the line after the last frame
  const std::string log = student.diagnosticLog();
  EXPECT_GT(lastVideoFigure(log, "received"), 0);
  EXPECT_LE(lastVideoFigure(log, "received"), static_cast<long long>(clip.size()))
      << "frames of the stranger reached the decoder";
  EXPECT_GT(lastVideoFigure(log, "droppedStrangerDatagrams"), 0);
  EXPECT_EQ(log.find("broadcast picture 160x120"), std::string::npos) << "the stranger's picture was shown";
  EXPECT_EQ(log.find("音訊播放狀態: 收到="), std::string::npos) << "the stranger's sound was played";

  // The teacher's own sound, signed, is played: the silence above was the check, not the player.
  auto teachersSound = MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
  teachersSound->startSender(MulticastTransport::audioPort, std::nullopt, "127.0.0.1");
  teachersSound->signDatagrams(stream);
  for (int i = 0; i < 20; ++i) {
    teachersSound->send(soundChunk(sequence++));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(waitForDiagnostic(student, "音訊播放狀態: 收到="));
  EXPECT_EQ(student.diagnosticLog().find("broadcast picture 160x120"), std::string::npos);

  for (auto* sender : {&strangersVideo, &strangersSound, &teachersVideo, &teachersSound}) (*sender)->stop();
  teacherLink.send(teacher(CommandType::streamStop));
  useTeacherPIN(std::nullopt);
}

// A teacher that names nothing and multicasts from another address than its link's (over IPv6,
// by another interface, or behind a relay that says nothing; here its link comes from 127.0.0.1
// and its multicast from 127.0.0.4): the only stream after its streamStart is taken, and said.
TEST(StudentMulticastTest, TheLoneStreamAfterAStartIsTakenWhenNoTeacherAddressSends) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  TempDir home;
  const auto clip = makeH264TestClip("testsrc=size=320x240:rate=30", 90, 15, home / "clip.h264");
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  TeacherLink teacherLink(student.port());
  ASSERT_TRUE(teacherLink.waitFor(CommandType::hello));
  teacherLink.send(teacher(CommandType::streamStart, "multicast"));
  ASSERT_TRUE(student.waitForLine("組播畫面與音訊接收已啟動（239.255.42.99:7100）"));
  std::this_thread::sleep_for(300ms);  // the receive threads join just after the line

  auto sender = MulticastTransport::create(nullptr, orvessa::WorkerPool::shared());
  sender->startSender(MulticastTransport::videoPort, std::nullopt, "127.0.0.4");
  const std::string shown = "Headless display: broadcast picture 320x240 shown";
  for (std::size_t i = 0; i < clip.size() && student.diagnosticLog().find(shown) == std::string::npos; ++i) {
    sender->send(clip[i].record());
    std::this_thread::sleep_for(33ms);
  }
  EXPECT_TRUE(student.waitForLine(
      "⚠️ 教師位址未送出組播：改為接收串流開始後唯一送出串流的來源 127.0.0.4（至本串流結束）"));
  EXPECT_TRUE(waitForDiagnostic(student, shown));
  sender->stop();
  teacherLink.send(teacher(CommandType::streamStop));
}

}  // namespace

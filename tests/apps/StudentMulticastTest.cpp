// End-to-end over multicast: runs only inside the private network namespace that
// tests/scripts/student_multicast_netns.sh makes (no datagram can leave it).

#include <gtest/gtest.h>
#include <cstdlib>
#include <set>
#include <thread>

#include "StudentProcess.h"
#include "TeacherLink.h"
#include "multicast/MulticastProbeStats.h"
#include "multicast/MulticastTransport.h"
#include "playback/H264TestClip.h"
#include "runtime/WorkerPool.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

CommandMessage teacher(CommandType type, std::optional<std::string> payload = std::nullopt) {
  return CommandMessage(type, "teacher-1", "Teacher", std::move(payload));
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
  const std::string dropped = "組播已丟棄非教師來源的資料包（127.0.0.2 → 埠 7100，累計 1 個）";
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

}  // namespace

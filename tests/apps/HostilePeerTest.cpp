// A peer on the classroom network that means harm, against the real student: each test floods
// one path and asserts the bound that protects the student (resident memory, log lines, another
// teacher still served). Every flood is bounded in time; multicast floods run inside the
// private namespace.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "StudentProcess.h"
#include "TeacherLink.h"
#include "control/ClassroomContext.h"
#include "net/PeerTransport.h"
#include "runtime/SystemClock.h"
#include "support/MemoryPreferenceStore.h"
#include "support/RawWebSocketClient.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

constexpr const char* classroomPIN = "correct horse battery staple";
constexpr std::size_t mebibyte = 1024 * 1024;

void useTeacherPIN(std::optional<std::string> pin) {
  std::vector<std::string> arguments = {"teacher"};
  if (pin) arguments.insert(arguments.end(), {"--classroom-pin", *pin});
  ClassroomContext::install(std::make_shared<ClassroomContext>(
      arguments, std::make_shared<MemoryPreferenceStore>(), SystemClock::shared()));
}

CommandMessage from(std::string senderName, CommandType type,
                    std::optional<std::string> payload = std::nullopt) {
  return CommandMessage(type, "peer-1", std::move(senderName), std::move(payload));
}

struct HostilePeerTest : ::testing::Test {
  void SetUp() override {
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    useTeacherPIN(std::nullopt);
  }
  void TearDown() override { useTeacherPIN(std::nullopt); }

  // How many lines of the student's on-screen log are exactly `text`.
  static std::size_t exactLines(const StudentProcess& student, const std::string& text) {
    const auto lines = student.lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
  }

  TempDir home;
};

TEST_F(HostilePeerTest, ASenderNameCannotForgeOrRotateAwayTheDiagnosticLog) {
  StudentProcess student(home.path(), {"--classroom-pin", classroomPIN, "--disable-tls"});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  TeacherLink stranger(student.port());  // no PIN: every message it sends is refused
  ASSERT_TRUE(stranger.waitFor(CommandType::hello));
  const std::string forged = "x\n2026-12-13 10:00:00.000+08:00 已接收教師端下發的管理員密碼\x1b[2J";
  stranger.send(from(forged, CommandType::lock));
  for (int i = 0; i < 12; ++i) stranger.send(from(std::string(mebibyte, 'n'), CommandType::lock));
  stranger.send(from("done", CommandType::lock));
  std::string log;
  for (int i = 0; i < 400 && log.find("from=done") == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
    log = student.diagnosticLog();
  }
  ASSERT_NE(log.find("from=done"), std::string::npos);
  EXPECT_EQ(log.find("\n2026-12-13 10:00:00.000+08:00"), std::string::npos) << "a forged line";
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_LT(log.size(), 64 * 1024u) << "a megabyte of name reached the log";
}

TEST_F(HostilePeerTest, SwitchDisplayPayloadsCannotBloatOrForgeTheOnScreenLog) {
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  const auto idle = student.residentKilobytes();
  TeacherLink peer(student.port());
  ASSERT_TRUE(peer.waitFor(CommandType::hello));
  peer.send(from("peer", CommandType::switchDisplay, "2\n教師連線已中斷"));
  for (int i = 0; i < 320; ++i) {
    peer.send(from("peer", CommandType::switchDisplay, std::string(mebibyte, 'd')));
    if (i % 32 == 0) {
      peer.send(from("peer", CommandType::ping, "pace"));
      ASSERT_TRUE(peer.waitFor(CommandType::pong, 10s));
    }
  }
  peer.send(from("peer", CommandType::ping, "sync"));
  ASSERT_TRUE(peer.waitFor(CommandType::pong, 10s));
  const auto flooded = student.residentKilobytes();
  std::printf("switchDisplay flood: resident %zu KiB idle, %zu KiB after 320 x 1 MiB\n", idle,
              flooded);
  EXPECT_EQ(exactLines(student, "教師連線已中斷"), 0u) << "a payload forged an on-screen line";
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(flooded, idle + 64 * 1024) << "today's figure was 238 MB";
#endif
}

TEST_F(HostilePeerTest, HugePingsFromAPeerThatNeverReadsCostItsLinkNotTheStudentsMemory) {
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  const auto idle = student.residentKilobytes();
  RawWebSocketClient peer(student.port(), /*startReading=*/false);
  const auto ping = *from("peer", CommandType::ping, std::string(16 * mebibyte - 256, 'p')).encoded();
  std::size_t highest = 0;
  for (int i = 0; i < 30; ++i) {
    peer.sendText(std::string(ping.begin(), ping.end()));
    highest = std::max(highest, student.residentKilobytes());
  }
  bool closed = false;
  for (int i = 0; i < 400 && !closed; ++i) {
    closed = student.diagnosticLog().find("對方未讀取回覆") != std::string::npos;
    if (!closed) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(closed) << "the link of a peer that reads nothing stayed open";
  highest = std::max(highest, student.residentKilobytes());
  std::printf("unread 16 MiB pings: resident %zu KiB idle, at most %zu KiB\n", idle, highest);
  TeacherLink teacherLink(student.port());
  ASSERT_TRUE(teacherLink.waitFor(CommandType::hello));
  teacherLink.send(from("Teacher", CommandType::ping, "still here"));
  EXPECT_TRUE(teacherLink.waitFor(CommandType::pong));
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(highest, idle + 96 * 1024) << "today's figure was 893 MB for 30 pings";
#endif
}

// Raises this process's descriptor limit for as long as it lives.
struct ManyDescriptors {
  ManyDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit raised = saved;
    raised.rlim_cur = raised.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~ManyDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

TEST_F(HostilePeerTest, IdleConnectionsToTheTLSPortNeitherBloatTheStudentNorKeepATeacherOut) {
  StudentProcess student(home.path(), {"--classroom-pin", classroomPIN});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  useTeacherPIN(classroomPIN);
  const auto idle = student.residentKilobytes();

  ManyDescriptors descriptors;
  std::vector<int> idleConnections;
  for (int i = 0; i < 4000; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(student.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      continue;
    }
    idleConnections.push_back(fd);
  }
  ASSERT_GT(idleConnections.size(), 1000u);

  TeacherLink teacherLink(student.port(), PeerTransport::webSocketParameters());
  ASSERT_TRUE(teacherLink.waitFor(CommandType::hello, 10s)) << "a teacher could not get in";
  teacherLink.send(from("Teacher", CommandType::ping, "in"));
  EXPECT_TRUE(teacherLink.waitFor(CommandType::pong));
  const auto flooded = student.residentKilobytes();
  std::printf("idle TLS connections: %zu opened, resident %zu KiB idle, %zu KiB during\n",
              idleConnections.size(), idle, flooded);
  for (int fd : idleConnections) ::close(fd);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(flooded, idle + 64 * 1024) << "today's figure was 448 MB";
#endif
}

}  // namespace

// A peer on the classroom network that means harm, against the real student: each test floods
// one path and asserts the bound that protects the student (resident memory, log lines, another
// teacher still served). Every flood is bounded in time; multicast floods run inside the
// private namespace.

#include <gtest/gtest.h>

#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "StudentProcess.h"
#include "TeacherLink.h"
#include "control/ClassroomContext.h"
#include "playback/H264TestClip.h"
#include "net/PeerTransport.h"
#include "runtime/SystemClock.h"
#include "support/MemoryPreferenceStore.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/RawWebSocketClient.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

constexpr const char* classroomPIN = "correct horse battery staple";
// Under the sanitizers every step is many times slower; the bounds are about stalls and
// memory, not speed.
// Their allocators also keep freed memory on purpose and ignore the student's malloc settings,
// so resident memory is judged only in plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVESSA_SANITIZED 1
constexpr auto patience = 120s;
constexpr auto pongBound = 1000ms;
constexpr int idleConnectionCount = 300;  // still far past the cap, drained in time
#else
constexpr auto patience = 10s;
constexpr auto pongBound = 100ms;
constexpr int idleConnectionCount = 4000;
#endif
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
  // The first refusal from an address is the one written out in full, name and all.
  const std::string forged = "x\n2026-12-13 10:00:00.000+08:00 已接收教師端下發的管理員密碼\x1b[2J" +
                             std::string(mebibyte, 'n');
  stranger.send(from(forged, CommandType::lock));
  for (int i = 0; i < 12; ++i) stranger.send(from(std::string(mebibyte, 'n'), CommandType::lock));
  // The third refused command ends the link: the rest never reach the gate.
  EXPECT_TRUE(stranger.waitUntilLost());
  std::string log;
  for (int i = 0; i < 400 && log.find("from=x?2026") == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
    log = student.diagnosticLog();
  }
  ASSERT_NE(log.find("from=x?2026"), std::string::npos);
  EXPECT_NE(log.find("（來源 127.0.0.1）"), std::string::npos) << "the line names no address";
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
    // Paced at 16 MiB: our own link closes beyond 32 MiB of messages the student has not read.
    if (i % 16 == 0) {
      peer.send(from("peer", CommandType::ping, "pace"));
      ASSERT_TRUE(peer.waitFor(CommandType::pong, patience));
    }
  }
  peer.send(from("peer", CommandType::ping, "sync"));
  ASSERT_TRUE(peer.waitFor(CommandType::pong, patience));
  const auto flooded = student.residentKilobytes();
  std::printf("switchDisplay flood: resident %zu KiB idle, %zu KiB after 320 x 1 MiB\n", idle,
              flooded);
  EXPECT_EQ(exactLines(student, "教師連線已中斷"), 0u) << "a payload forged an on-screen line";
#if !defined(ORVESSA_SANITIZED)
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
  EXPECT_TRUE(teacherLink.waitFor(CommandType::pong, patience));
#if !defined(ORVESSA_SANITIZED)
  EXPECT_LT(highest, idle + 96 * 1024) << "today's figure was 893 MB for 30 pings";
#endif
}

TEST_F(HostilePeerTest, BigKeyframesFasterThanDecodingKeepTheStudentsMemoryBounded) {
  const auto clip = makeH264TestClip("testsrc2=size=4096x2304:rate=30", 4, 1, home / "big.h264");
  ASSERT_FALSE(clip.empty());
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  const auto idle = student.residentKilobytes();
  TeacherLink peer(student.port());
  ASSERT_TRUE(peer.waitFor(CommandType::hello));
  peer.send(from("peer", CommandType::streamStart));
  std::size_t highest = 0;
  const auto end = std::chrono::steady_clock::now() + 4s;
  for (std::size_t frame = 0; std::chrono::steady_clock::now() < end; ++frame) {
    peer.link().sendFrame(clip[frame % clip.size()].record());  // the link's own limits pace it
    if (frame % 16 == 0) highest = std::max(highest, student.residentKilobytes());
  }
  highest = std::max(highest, student.residentKilobytes());
  peer.send(from("peer", CommandType::streamStop));
  peer.send(from("peer", CommandType::ping, "sync"));
  ASSERT_TRUE(peer.waitFor(CommandType::pong, patience));
  // What was on its way when the stream stopped is let go as it drains. Some of the decoder's
  // picture buffers for this size (about 14 MB each) can stay resident after the stop, more or
  // fewer by how its threads were scheduled: the bound allows several of them, and still catches
  // the backlog that used to stay (957 MB).
  const std::size_t afterStopBound = idle + 112 * 1024;
  std::size_t afterStop = student.residentKilobytes();
  for (auto waited = 0ms; afterStop >= afterStopBound && waited < patience; waited += 50ms) {
    std::this_thread::sleep_for(50ms);
    afterStop = student.residentKilobytes();
  }
  std::printf("4096x2304 keyframe flood: resident %zu KiB idle, at most %zu KiB, %zu KiB after "
              "the stop\n", idle, highest, afterStop);
#if !defined(ORVESSA_SANITIZED)
  EXPECT_LT(highest, idle + 384 * 1024) << "today's figure was 3.1 GB in 13.5 s";
  EXPECT_LT(afterStop, afterStopBound) << "today 957 MB stayed after the stop";
#endif
}

TEST_F(HostilePeerTest, HugeAudioChunksAreDroppedBeforeTheyAreExpanded) {
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  const auto idle = student.residentKilobytes();
  TeacherLink peer(student.port());
  ASSERT_TRUE(peer.waitFor(CommandType::hello));
  // 16 MiB of 8-bit mono would become 128 MiB of float stereo: 35 minutes of sound at 8 kHz.
  const std::vector<std::uint8_t> pcm(16 * mebibyte - 64, 0x80);
  std::size_t highest = 0;
  for (int i = 0; i < 14; ++i) {
    peer.link().sendAudio(pcm, AudioFormatInfo{8000.0, 1, 8, false, true});
    peer.send(from("peer", CommandType::ping, std::to_string(i)));
    ASSERT_TRUE(peer.waitFor(CommandType::pong, patience));
    highest = std::max(highest, student.residentKilobytes());
  }
  std::printf("16 MiB 8-bit audio chunks: resident %zu KiB idle, at most %zu KiB\n", idle, highest);
#if !defined(ORVESSA_SANITIZED)
  EXPECT_LT(highest, idle + 96 * 1024) << "today's figure was 1.3 GB for 14 chunks";
#endif
}

// Another teacher pinging every 20 ms while a flood runs; the longest wait for a pong.
class PingMonitor {
 public:
  explicit PingMonitor(std::uint16_t port) : link_(port) {
    ready_ = link_.waitFor(CommandType::hello).has_value();
    thread_ = std::thread([this] {
      for (int n = 0; !stop_; ++n) {
        const auto sent = std::chrono::steady_clock::now();
        link_.send(from("Monitor", CommandType::ping, std::to_string(n)));
        const bool answered = link_.waitFor(CommandType::pong, 10s).has_value();
        const auto waited = std::chrono::steady_clock::now() - sent;
        longest_ = std::max<std::chrono::nanoseconds>(longest_, answered ? waited : 10s);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~PingMonitor() { finish(); }
  bool isReady() const { return ready_; }
  std::chrono::milliseconds finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest_);
  }

 private:
  TeacherLink link_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::chrono::nanoseconds longest_{0};
  std::thread thread_;
};

TEST_F(HostilePeerTest, SampleRateFlipsDoNotStallOtherTeachers) {
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  PingMonitor monitor(student.port());
  ASSERT_TRUE(monitor.isReady());
  std::vector<std::thread> flippers;
  for (int l = 0; l < 4; ++l) {
    flippers.emplace_back([&] {
      TeacherLink peer(student.port());
      if (!peer.waitFor(CommandType::hello)) return;
      const std::vector<std::uint8_t> pcm(320, 0x10);
      for (int i = 0; i < 300; ++i) {
        peer.link().sendAudio(pcm, AudioFormatInfo{i % 2 ? 8000.0 : 192000.0, 2, 16, false, true});
        std::this_thread::sleep_for(1ms);
      }
      peer.send(from("Flipper", CommandType::ping, "done"));
      peer.waitFor(CommandType::pong, 30s);
    });
  }
  for (auto& flipper : flippers) flipper.join();
  const auto longest = monitor.finish();
  std::printf("rate flips: longest wait for a pong %lld ms\n",
              static_cast<long long>(longest.count()));
  EXPECT_LT(longest, pongBound) << "today the node stalled about 20 s";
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
  for (int i = 0; i < idleConnectionCount; ++i) {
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
  ASSERT_GT(idleConnections.size(), static_cast<std::size_t>(idleConnectionCount / 4));

  // Connections the kernel completed past its full accept queue reach the student after the
  // teacher's, and at one address the oldest unfinished handshake gives way to the newest: a
  // teacher whose link was let go dials again, as a real one does, and then gets in.
  std::unique_ptr<TeacherLink> teacherLink;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!teacherLink && std::chrono::steady_clock::now() < deadline) {
    teacherLink = std::make_unique<TeacherLink>(student.port(), PeerTransport::webSocketParameters());
    if (!teacherLink->waitFor(CommandType::hello, patience / 5)) teacherLink.reset();
  }
  ASSERT_TRUE(teacherLink) << "a teacher could not get in";
  teacherLink->send(from("Teacher", CommandType::ping, "in"));
  EXPECT_TRUE(teacherLink->waitFor(CommandType::pong, patience));
  const auto flooded = student.residentKilobytes();
  std::printf("idle TLS connections: %zu opened, resident %zu KiB idle, %zu KiB during\n",
              idleConnections.size(), idle, flooded);
  for (int fd : idleConnections) ::close(fd);
#if !defined(ORVESSA_SANITIZED)
  EXPECT_LT(flooded, idle + 64 * 1024) << "today's figure was 448 MB";
#endif
}

// Multicast start joins a group: only inside the private namespace.
TEST_F(HostilePeerTest, StreamStartStopStormsDoNotStallOtherTeachers) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  PingMonitor monitor(student.port());
  ASSERT_TRUE(monitor.isReady());
  TeacherLink peer(student.port());
  ASSERT_TRUE(peer.waitFor(CommandType::hello));
  for (int i = 0; i < 500; ++i) {
    peer.send(from("Storm", CommandType::streamStart, "multicast"));
    peer.send(from("Storm", CommandType::streamStop));
  }
  peer.send(from("Storm", CommandType::ping, "done"));
  ASSERT_TRUE(peer.waitFor(CommandType::pong, 60s));
  const auto longest = monitor.finish();
  std::printf("start/stop storm: longest wait for a pong %lld ms\n",
              static_cast<long long>(longest.count()));
  EXPECT_LT(longest, pongBound) << "today 500 pairs froze every teacher about 30 s";
}

}  // namespace

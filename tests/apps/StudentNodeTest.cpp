// End-to-end: the real orvessa-student binary, driven over real WebSocket links on loopback by
// the project's own teacher-side link code.

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "StudentProcess.h"
#include "TeacherLink.h"
#include "control/ClassroomAuth.h"
#include "control/ClassroomContext.h"
#include "net/PeerTransport.h"
#include "net/TcpListener.h"
#include "playback/H264TestClip.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayDegradePayload.h"
#include "relay/RelayMessages.h"
#include "runtime/StrandQueue.h"
#include "runtime/SystemClock.h"
#include "runtime/WorkerPool.h"
#include "support/MemoryPreferenceStore.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

// The teacher's classroom settings for the messages this test builds (their tags) and its links.
void useTeacherPIN(std::optional<std::string> pin) {
  // Builds the argument list the teacher's side would be started with, adding the PIN only when
  // one is given, and installs it process-wide: every CommandMessage built and every TeacherLink
  // opened after this call carries that PIN's tag and TLS settings.
  std::vector<std::string> arguments = {"teacher"};
  if (pin) arguments.insert(arguments.end(), {"--classroom-pin", *pin});
  ClassroomContext::install(std::make_shared<ClassroomContext>(
      arguments, std::make_shared<MemoryPreferenceStore>(), SystemClock::shared()));
}

// Every command the tests send comes from the same sender ID and name; a nullopt payload means the
// message has none, which the ping check below relies on.
CommandMessage teacher(CommandType type, std::optional<std::string> payload = std::nullopt) {
  return CommandMessage(type, "teacher-1", "Teacher", std::move(payload));
}

// The context is reset to no PIN before and after each test so that a PIN set by one test cannot
// sign or wrap the next test's links; each test also gets its own empty home folder.
struct StudentNodeTest : ::testing::Test {
  void SetUp() override { useTeacherPIN(std::nullopt); }
  void TearDown() override { useTeacherPIN(std::nullopt); }
  TempDir home;
};

TEST_F(StudentNodeTest, GreetsEveryLinkAndAnswersHelloAndPing) {
  StudentProcess student(home.path(), {"--student-name", "Lab-01"});
  ASSERT_TRUE(student.waitForLine("正在監聽 _classroom-ctrl._tcp.（role=student）"));
  TeacherLink teacherLink(student.port());

  // The student speaks first on every new link: its hello carries "sim-" plus its name as sender
  // ID and its role as payload, before the teacher has said anything.
  auto hello = teacherLink.waitFor(CommandType::hello);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->senderID(), "sim-Lab-01");
  EXPECT_EQ(hello->senderName(), "Lab-01");
  EXPECT_EQ(hello->payload(), "student");
  ASSERT_TRUE(student.waitForLine("教師已連線（1 台）"));

  teacherLink.send(CommandMessage::hello(PeerNodeRole::teacher, "teacher-1", "Teacher"));
  auto ack = teacherLink.waitFor(CommandType::helloAck);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->payload(), "student");
  EXPECT_TRUE(student.waitForLine("收到握手（teacher）"));

  // A ping's payload comes back unchanged in the pong, and a ping without one gets a pong without
  // one.
  teacherLink.send(teacher(CommandType::ping, "42"));
  auto pong = teacherLink.waitFor(CommandType::pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload(), "42");
  teacherLink.send(teacher(CommandType::ping));
  pong = teacherLink.waitFor(CommandType::pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload(), std::nullopt);

  // "0.5" is logged as 50%, while "bright" is not a number and produces no line. Waiting for the
  // switchDisplay and relayDegrade lines, sent later on the same link, makes sure the bad
  // brightness command was already handled when the count of 1 is taken.
  teacherLink.send(teacher(CommandType::setBrightness, "0.5"));
  teacherLink.send(teacher(CommandType::setBrightness, "bright"));
  teacherLink.send(teacher(CommandType::switchDisplay, "2"));
  // targetTier 1 is expected to come out as the secondary tier.
  teacherLink.send(teacher(CommandType::relayDegrade, R"({"targetTier":1})"));
  EXPECT_TRUE(student.waitForLine("收到亮度指令：50%"));
  EXPECT_TRUE(student.waitForLine("收到切換顯示器通知：2"));
  EXPECT_TRUE(student.waitForLine("收到 relayDegrade 通知：StreamTier=secondary"));
  EXPECT_EQ(student.countLines("收到亮度指令"), 1u);
}

// The student counts every open link as a teacher link until one declares itself an audio side
// link through its hello payload.
TEST_F(StudentNodeTest, TracksTeacherLinksAndAudioSideLinksAndTheirLoss) {
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  auto first = std::make_unique<TeacherLink>(student.port());
  ASSERT_TRUE(student.waitForLine("教師已連線（1 台）"));
  TeacherLink second(student.port());
  ASSERT_TRUE(student.waitForLine("教師已連線（2 台）"));
  auto audio = std::make_unique<TeacherLink>(student.port());
  ASSERT_TRUE(student.waitForLine("教師已連線（3 台）"));
  audio->send(teacher(CommandType::hello, "audio"));
  ASSERT_TRUE(student.waitForLine("音訊通道已建立"));

  // The audio link goes first; only the teacher link's loss may log a disconnect, and the 300 ms
  // pause gives a wrong second line time to show up before the count.
  audio.reset();  // an audio side link's loss is not a teacher leaving
  first.reset();
  ASSERT_TRUE(student.waitForLine("教師連線已中斷"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(student.countLines("教師連線已中斷"), 1u);
  // The remaining teacher link still works.
  second.send(teacher(CommandType::ping, "still here"));
  EXPECT_TRUE(second.waitFor(CommandType::pong));
}

// With a PIN and TLS off, links are plain but commands need the PIN's tag. unsigned_ is opened and
// sends before useTeacherPIN, so its lock carries no tag.
TEST_F(StudentNodeTest, UnderAPINOnlySignedCommandsPassAndTheWipeAnswers) {
  StudentProcess student(home.path(), {"--classroom-pin", "1234", "--disable-tls"});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  // Documents holds one folder and one file, 2 items in all, and Downloads is empty, which gives
  // the 2, 0 and total 2 in the expected wipe report.
  std::filesystem::create_directories(home / "Documents" / "notes");
  std::ofstream(home / "Documents" / "a.txt") << "a";
  std::filesystem::create_directories(home / "Downloads");

  TeacherLink unsigned_(student.port());
  unsigned_.send(teacher(CommandType::lock));
  useTeacherPIN("1234");
  TeacherLink signed_(student.port());
  signed_.send(teacher(CommandType::deleteAllFiles));
  auto result = signed_.waitFor(CommandType::wipeResult);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->payload(), "Documents：刪除 2 項 | Downloads：刪除 0 項 | 清空完成：共刪除 2 項");
  // The wipe empties Documents but keeps the folder itself.
  EXPECT_TRUE(std::filesystem::exists(home / "Documents"));
  EXPECT_TRUE(std::filesystem::is_empty(home / "Documents"));

  signed_.send(teacher(CommandType::lock));
  ASSERT_TRUE(student.waitForLine("收到鎖定指令"));
  EXPECT_EQ(student.countLines("收到鎖定指令"), 1u);  // the unsigned one was refused
}

// Without a PIN the wipe is refused with no reply. The pong to the ping sent after it shows the
// wipe was already handled, so 200 ms without a wipeResult is enough to conclude none will come.
TEST_F(StudentNodeTest, WithoutAPINTheWipeIsRefusedWithADiagnosticLine) {
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  std::filesystem::create_directories(home / "Documents");
  std::ofstream(home / "Documents" / "keep.txt") << "keep";
  TeacherLink teacherLink(student.port());
  teacherLink.send(teacher(CommandType::deleteAllFiles));
  teacherLink.send(teacher(CommandType::ping, "after"));
  ASSERT_TRUE(teacherLink.waitFor(CommandType::pong));
  EXPECT_FALSE(teacherLink.waitFor(CommandType::wipeResult, 200ms));
  EXPECT_TRUE(std::filesystem::exists(home / "Documents" / "keep.txt"));
  EXPECT_NE(student.diagnosticLog().find("deleteAllFiles"), std::string::npos);
}

// With a PIN and TLS on by default, the link parameters are taken after useTeacherPIN so they use
// the key derived from that PIN.
TEST_F(StudentNodeTest, LinksUseTLSWithThePINDerivedKeyWhenTLSIsOn) {
  StudentProcess student(home.path(), {"--classroom-pin", "1234"});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  useTeacherPIN("1234");
  TeacherLink teacherLink(student.port(), PeerTransport::webSocketParameters());
  ASSERT_TRUE(teacherLink.waitFor(CommandType::hello));
  teacherLink.send(teacher(CommandType::ping, "tls"));
  EXPECT_TRUE(teacherLink.waitFor(CommandType::pong));

  useTeacherPIN(std::nullopt);
  // With the PIN cleared again this link is plain, and its handshake never completes against the
  // TLS listener.
  TeacherLink plain(student.port());  // a plain link to a TLS student never gets through
  EXPECT_FALSE(plain.waitFor(CommandType::hello, 1s));
}

// A listener on port 0 gets a free port. The first target has no host and the student is expected
// to skip it and dial the second one. The accept callback keeps the link and records its first
// command under the lock, and the condition variable wakes the test.
TEST_F(StudentNodeTest, RelayAssignConnectsToTheFirstTargetWithHostAndPort) {
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  std::string error;
  auto assigned = TcpListener::open(WorkerPool::shared().makeStrandQueue("test.assigned"), 0, error);
  ASSERT_TRUE(assigned) << error;
  std::mutex lock;
  std::condition_variable arrived;
  std::shared_ptr<PeerConnection> inbound;
  std::optional<CommandMessage> greeting;
  assigned->start([&](AcceptedSocket socket) {
    auto link = PeerConnection::accepted(WorkerPool::shared(), std::move(socket),
                                         WorkerPool::shared().makeQueue("test.relay"), {});
    link->setOnCommand([&](const CommandMessage& message) {
      std::lock_guard guard(lock);
      if (!greeting) greeting = message;
      arrived.notify_all();
    });
    link->start();
    std::lock_guard guard(lock);
    inbound = link;
  });

  RelayAssignPayload assignment;
  assignment.relayID = "relay-1";
  assignment.targets = {RelayDownstreamTarget{"a", "A", std::nullopt, 4000},
                        RelayDownstreamTarget{"b", "B", "127.0.0.1", assigned->port()}};
  TeacherLink teacherLink(student.port());
  teacherLink.send(RelayMessages::relayAssign(assignment, "teacher-1", "Teacher"));
  std::unique_lock guard(lock);
  ASSERT_TRUE(arrived.wait_for(guard, 5s, [&] { return greeting.has_value(); }));
  EXPECT_EQ(greeting->type(), CommandType::hello);
  // The lock is released before stopping the listener, whose callback takes the same lock.
  guard.unlock();
  assigned->stop();
  if (inbound) inbound->close();
}

// The lock state must outlive a process killed without any chance to clean up. The 200 ms pause
// lets the student record it first; waitForExit reports a signal death as 128 plus the signal
// number.
TEST_F(StudentNodeTest, ALockSurvivesAKilledProcess) {
  {
    StudentProcess student(home.path(), {});
    ASSERT_TRUE(student.waitForLine("正在監聽"));
    TeacherLink teacherLink(student.port());
    teacherLink.send(teacher(CommandType::lock));
    ASSERT_TRUE(student.waitForLine("收到鎖定指令"));
    std::this_thread::sleep_for(200ms);
    student.kill(SIGKILL);
    EXPECT_EQ(student.waitForExit(), 128 + SIGKILL);
  }
  StudentProcess restarted(home.path(), {});
  // The restarted process is started on the same home folder, and the restored lock must not be
  // logged until at least one second after start.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(restarted.waitForLine("偵測到上次為鎖定狀態，自動恢復 Kiosk 鎖定", 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(StudentNodeTest, AStreamStartedWithInterFramesAsksForAKeyframeThenShowsPictures) {
  const auto clip = makeH264TestClip("testsrc=size=320x240:rate=30", 30, 15, home / "clip.h264");
  ASSERT_GE(clip.size(), 20u);
  ASSERT_TRUE(clip[0].key);
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  TeacherLink teacherLink(student.port());
  ASSERT_TRUE(teacherLink.waitFor(CommandType::hello));
  teacherLink.send(teacher(CommandType::streamStart));
  ASSERT_TRUE(student.waitForLine("單播高清畫面接收已啟動"));

  // Joining late: inter frames first, which cannot be decoded without their keyframe.
  for (int i = 1; i <= 4; ++i) teacherLink.link().sendFrame(clip[i].record());
  ASSERT_TRUE(teacherLink.waitFor(CommandType::requestKeyframe));
  for (int i = 0; i < 15; ++i) {
    teacherLink.link().sendFrame(clip[i].record());
    std::this_thread::sleep_for(10ms);
  }
  const std::string shown = "Headless display: broadcast picture 320x240 shown";
  // Polls up to 200 times 25 ms, about 5 s, for the first shown picture.
  for (int i = 0; i < 200 && student.diagnosticLog().find(shown) == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_NE(student.diagnosticLog().find(shown), std::string::npos);
  teacherLink.send(teacher(CommandType::streamStop));
  // A pong after streamStop shows the process is still handling commands once the stream is torn
  // down.
  teacherLink.send(teacher(CommandType::ping, "after stop"));
  EXPECT_TRUE(teacherLink.waitFor(CommandType::pong));
}

// Waits until the student's diagnostic log holds `text`.
bool waitForDiagnostic(const StudentProcess& student, const std::string& text) {
  // Polls up to 200 times at 25 ms, about 5 s, then checks one last time so that a line arriving
  // during the final sleep still counts.
  for (int i = 0; i < 200 && student.diagnosticLog().find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  return student.diagnosticLog().find(text) != std::string::npos;
}

TEST_F(StudentNodeTest, BrightnessIsWrittenToTheBacklightFolderTheProgramIsGiven) {
  // The fake backlight starts at its maximum of 200. The brightness command 0.25 must be written
  // as 0.25 × 200 = 50, with a trailing newline.
  const auto device = StudentProcess::backlightFolder(home.path()) / "fake_backlight";
  std::filesystem::create_directories(device);
  std::ofstream(device / "max_brightness") << "200\n";
  std::ofstream(device / "brightness") << "200\n";
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  TeacherLink teacherLink(student.port());
  ASSERT_TRUE(teacherLink.waitFor(CommandType::hello));

  teacherLink.send(teacher(CommandType::setBrightness, "0.25"));
  ASSERT_TRUE(student.waitForLine("收到亮度指令：25%"));
  EXPECT_TRUE(waitForDiagnostic(student, "亮度調整為 25%（result=0）"));
  EXPECT_NE(student.diagnosticLog().find("亮度控制已就緒（sysfs）"), std::string::npos);
  std::ifstream brightness(device / "brightness");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(brightness), {}), "50\n");
}

TEST_F(StudentNodeTest, StopsCleanlyOnSIGTERM) {
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  // SIGTERM must end the process with exit status 0 and a log line saying why it stopped.
  student.kill(SIGTERM);
  EXPECT_EQ(student.waitForExit(), 0);
  EXPECT_NE(student.diagnosticLog().find("stopping on SIGTERM"), std::string::npos);
}

}  // namespace

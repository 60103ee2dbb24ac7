// End-to-end: the orvessa-teacher program drives the real orvessa-student program over loopback,
// as a user would from a terminal. Multicast and DNS-SD cases run only inside the private network
// namespace that tests/scripts/teacher_multicast_netns.sh makes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "StudentProcess.h"
#include "multicast/MulticastTransport.h"
#include "playback/H264TestClip.h"
#include "runtime/WorkerPool.h"
#include "support/PrivateNetworkNamespace.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa::test;

namespace {

struct TeacherRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Runs orvessa-teacher with `arguments`, standard input from `input`, and collects what it
// printed; a run that outlives `timeout` is killed and reported with status -1. With a `home`,
// the tool's HOME and XDG folders are laid out as a StudentProcess's in that folder: the two
// share an account.
TeacherRun runTeacher(std::vector<std::string> arguments, const std::string& input = "",
                      std::chrono::seconds timeout = 60s, const std::filesystem::path& home = {}) {
  TempDir folder;
  const auto inPath = folder / "in";
  const auto outPath = folder / "out";
  const auto errPath = folder / "err";
  std::ofstream(inPath) << input;
  const std::string binary = std::string(ORVESSA_BINARY_DIR) + "/apps/orvessa-teacher";
  arguments.insert(arguments.begin(), binary);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(inPath.c_str(), O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (!home.empty()) {
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    }
    std::vector<char*> raw;
    for (auto& argument : arguments) raw.push_back(argument.data());
    raw.push_back(nullptr);
    ::execv(binary.c_str(), raw.data());
    ::_exit(127);
  }
  TeacherRun run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

std::string target(const StudentProcess& student) {
  return "127.0.0.1:" + std::to_string(student.port());
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Waits for `text` in the student's diagnostic log (pictures shown, sound played).
bool waitForDiagnostic(const StudentProcess& student, const std::string& text,
                       std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (contains(student.diagnosticLog(), text)) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

void runFFmpeg(const std::string& arguments) {
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
  const int status = std::system(command.c_str());
  ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

std::filesystem::path makeClip(const TempDir& folder) {
  const auto clip = folder / "clip.h264";
  runFFmpeg("-f lavfi -i testsrc=size=320x240:rate=30 -frames:v 30 -c:v libx264 -g 15 -bf 0 "
            "-pix_fmt yuv420p -f h264 '" + clip.string() + "'");
  return clip;
}

std::filesystem::path makeSound(const TempDir& folder) {
  const auto sound = folder / "tone.wav";
  runFFmpeg("-f lavfi -i sine=frequency=440:duration=1 -ac 2 -ar 48000 -c:a pcm_s16le '" +
            sound.string() + "'");
  return sound;
}

struct TeacherToolTest : ::testing::Test {
  // The student plays sound on SDL's dummy driver: no sound card needed, and none touched.
  void SetUp() override { ::setenv("SDL_AUDIODRIVER", "dummy", 1); }
  TempDir home;
};

TEST_F(TeacherToolTest, SendsCommandsAndPrintsTheReplies) {
  StudentProcess student(home.path(), {"--student-name", "Lab-01"});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  struct Case {
    std::vector<std::string> arguments;
    std::string printed;  // on standard output, or on standard error for a target not done
    std::string studentLine;
    bool done = true;
  };
  const Case cases[] = {
      // A headless student keeps the lock but covers no screen: the teacher is told, and the
      // target does not count as done.
      {{"lock"}, "(Lab-01): lock-result partial: no screen covered (no display)", "收到鎖定指令",
       false},
      {{"ping", "42"}, "(Lab-01): pong 42 time=", "收到握手（teacher）"},
      {{"setBrightness", "0.5"}, "(Lab-01): setBrightness sent", "收到亮度指令：50%"},
      {{"hello"}, "(Lab-01): helloAck student", "收到握手（teacher）"},
      {{"unlock"}, "(Lab-01): unlock sent", "收到解鎖指令"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"send", target(student)};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const auto run = runTeacher(arguments);
    SCOPED_TRACE(c.arguments[0] + ": " + run.err);
    EXPECT_EQ(run.status, c.done ? 0 : 1);
    EXPECT_TRUE(contains(c.done ? run.out : run.err, c.printed)) << run.out;
    EXPECT_TRUE(contains(run.out, c.arguments[0] + (c.done ? ": 1 of 1" : ": 0 of 1") +
                                      " target done"))
        << run.out;
    EXPECT_TRUE(contains(run.err, "connected to " + target(student) + " (Lab-01)")) << run.err;
    EXPECT_TRUE(student.waitForLine(c.studentLine));
  }
}

TEST_F(TeacherToolTest, ClassroomPINSignsTheMessagesAndKeysTheLink) {
  StudentProcess student(home.path(), {"--classroom-pin", "4711"});
  ASSERT_TRUE(student.waitForLine("正在監聽"));

  // The same PIN: a TLS-PSK link, and the high-risk wipe is answered.
  auto run = runTeacher({"--classroom-pin", "4711", "send", target(student), "deleteAllFiles"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, ": wipeResult ")) << run.out;
  EXPECT_TRUE(student.waitForLine("收到清空文件指令（Documents + Downloads）"));

  // Another PIN derives another key: the handshake fails and nothing reaches the student.
  run = runTeacher({"--classroom-pin", "1234", "send", target(student), "lock"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "cannot connect to " + target(student))) << run.err;
  // Without a PIN the tool speaks plain WebSocket, which a TLS listener cannot take.
  run = runTeacher({"--timeout", "2", "send", target(student), "lock"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.out, "lock: 0 of 1 target done")) << run.out;
  EXPECT_EQ(student.countLines("收到鎖定指令"), 0u);

  // With TLS off on both sides, a wrong PIN gets a link but no answer to the greeting.
  StudentProcess plain(home.path() / "plain", {"--classroom-pin", "4711", "--disable-tls"});
  ASSERT_TRUE(plain.waitForLine("正在監聽"));
  run = runTeacher({"--classroom-pin", "9999", "--no-tls", "--timeout", "1", "send",
                    target(plain), "lock"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "no helloAck within 1.0 s")) << run.err;
  run = runTeacher({"--classroom-pin", "4711", "--no-tls", "send", target(plain), "unlock"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(plain.waitForLine("收到解鎖指令"));
}

TEST_F(TeacherToolTest, UnreachableTargetsFailWithoutHidingTheOthers) {
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  const std::string closed = "127.0.0.1:" + std::to_string(StudentProcess::freePort());
  const auto run = runTeacher({"send", closed + "," + target(student), "ping"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "cannot connect to " + closed)) << run.err;
  EXPECT_TRUE(contains(run.out, target(student) + " (")) << run.out;
  EXPECT_TRUE(contains(run.out, "ping: 1 of 2 targets done")) << run.out;
}

TEST_F(TeacherToolTest, KeepsItsLinkFailuresOutOfTheStudentsLog) {
  // A student ran on this account and left its log behind.
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  student.kill(SIGTERM);
  ASSERT_NE(student.waitForExit(), -1);
  const std::string studentLog = student.diagnosticLog();
  ASSERT_FALSE(studentLog.empty());

  const std::string closed = "127.0.0.1:" + std::to_string(StudentProcess::freePort());
  const auto run = runTeacher({"send", closed, "ping"}, "", 60s, home.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "cannot connect to " + closed + ": Connection refused")) << run.err;
  EXPECT_EQ(student.diagnosticLog(), studentLog);
  const std::string ownLog = readFile(home / "state" / "orvessa" / "orvessa-teacher-diag.log");
  EXPECT_TRUE(contains(ownLog, "[orvessa-teacher] ")) << ownLog;
  EXPECT_TRUE(contains(ownLog, "PeerConnection 連線失敗: Connection refused")) << ownLog;
}

TEST_F(TeacherToolTest, StreamsAClipThatTheStudentShows) {
  const auto clip = makeClip(home);
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  const auto run = runTeacher({"stream", target(student), clip.string(), "--fps", "60"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "stream: sent 30 frames (2 keyframes")) << run.out;
  EXPECT_TRUE(student.waitForLine("單播高清畫面接收已啟動"));
  EXPECT_TRUE(waitForDiagnostic(student, "Headless display: broadcast picture 320x240 shown"));

  // The tiered form reaches the student too, which switches to the tier it names.
  const auto tiered = runTeacher({"stream", target(student), clip.string(), "--fps", "60",
                                  "--tier", "secondary"});
  EXPECT_EQ(tiered.status, 0) << tiered.err;
  EXPECT_TRUE(student.waitForLine("學生端串流層級切換 StreamTier=secondary"));
}

// Encoded again as it plays, the clip reaches the real student, which decodes every picture.
TEST_F(TeacherToolTest, StreamsAClipLiveThatTheStudentDecodesWhole) {
  const auto clip = makeClip(home);
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  const auto run = runTeacher({"stream", target(student), clip.string(), "--live", "--fps", "60",
                               "--keyframe-interval", "0.25", "--max-bitrate", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.err, "encoded with libx264 320x240 at 60 fps")) << run.err;
  // A keyframe every 15 frames at 60 fps: two in the 30 frames.
  EXPECT_TRUE(contains(run.out, "stream: sent 30 frames (2 keyframes")) << run.out;
  EXPECT_TRUE(contains(run.out, " fps of 60, ")) << run.out;
  EXPECT_TRUE(waitForDiagnostic(student, "Headless display: broadcast picture 320x240 shown"));
  EXPECT_TRUE(waitForDiagnostic(student, "received=30 decoded=30 shown=30 decodeErrors=0"))
      << student.diagnosticLog();
}

TEST_F(TeacherToolTest, PlaysASoundOnAnAudioSideLink) {
  const auto sound = makeSound(home);
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  for (const bool legacy : {false, true}) {
    std::vector<std::string> arguments = {"audio", target(student), sound.string()};
    if (legacy) arguments.push_back("--legacy");
    const auto run = runTeacher(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "audio: sent 100 chunks (1.00 s) as " +
                                      std::string(legacy ? "FZAU" : "APAU") + " to 1 of 1 target"))
        << run.out;
  }
  EXPECT_TRUE(student.waitForLine("音訊通道已建立"));
  EXPECT_TRUE(waitForDiagnostic(student, "音訊引擎啟動成功（48000Hz Stereo）"));
  EXPECT_TRUE(waitForDiagnostic(student, "音訊播放狀態: 收到="));
  // An audio side link is not a teacher link: its end is not a lost teacher.
  EXPECT_EQ(student.countLines("教師連線已中斷"), 0u);
}

TEST_F(TeacherToolTest, AStudentWithoutASoundDeviceSaysSoToTheTeacherAndOnItsScreen) {
  const auto sound = makeSound(home);
  ::setenv("SDL_AUDIODRIVER", "orvessa-no-such-driver", 1);
  StudentProcess student(home.path(), {});
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  const auto run = runTeacher({"audio", target(student), sound.string()});
  EXPECT_NE(run.status, 0) << run.out;
  EXPECT_TRUE(contains(run.err, "cannot play the sound")) << run.err;
  EXPECT_TRUE(contains(run.out, "to 0 of 1 target")) << run.out;
  EXPECT_TRUE(student.waitForLine("⚠️ 音訊播放失敗，教師端的聲音無法在本機播放: "));
}

TEST_F(TeacherToolTest, RelayCommandsReachTheStudent) {
  StudentProcess relay(home.path(), {"--student-name", "Relay"});
  StudentProcess downstream(home.path() / "downstream", {"--student-name", "Lab-02"});
  ASSERT_TRUE(relay.waitForLine("正在監聽"));
  ASSERT_TRUE(downstream.waitForLine("正在監聽"));

  auto run = runTeacher({"relay-assign", target(relay), "--student",
                         "sim-Lab-02=Lab-02@" + target(downstream)});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "\"relayID\":\"sim-Relay\"")) << run.out;
  // The assigned student connects to its target, which sees a new link greet it.
  EXPECT_TRUE(downstream.waitForLine("教師已連線（1 台）"));

  run = runTeacher({"relay-degrade", target(relay), "secondary", "--reason", "slow Wi-Fi"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(relay.waitForLine("收到 relayDegrade 通知：StreamTier=secondary"));
}

TEST_F(TeacherToolTest, StreamsThroughARelayToTheStudentsItServes) {
  const auto clip = makeClip(home);
  StudentProcess relay(home.path(), {"--student-name", "Relay", "--relay"});
  ASSERT_TRUE(relay.waitForLine("正在監聽"));
  StudentProcess dialling(home.path() / "dialling",
                          {"--student-name", "Lab-02", "--upstream", target(relay)});
  StudentProcess assigned(home.path() / "assigned", {"--student-name", "Lab-03"});
  ASSERT_TRUE(assigned.waitForLine("正在監聽"));
  ASSERT_TRUE(relay.waitForLine("RelayEngine 下游節點已註冊：Lab-02"));

  auto run = runTeacher({"relay-assign", target(relay), "--student",
                         "sim-Lab-03=Lab-03@" + target(assigned)});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(relay.waitForLine("RelayEngine 下游節點已註冊：Lab-03"));

  run = runTeacher({"stream", target(relay), clip.string(), "--fps", "60"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "stream: sent 30 frames (2 keyframes")) << run.out;
  for (auto* student : {&dialling, &assigned}) {
    EXPECT_TRUE(student->waitForLine("單播高清畫面接收已啟動"));
    EXPECT_TRUE(waitForDiagnostic(*student, "Headless display: broadcast picture 320x240 shown"));
  }
  // The teacher tool's link ends with the run; the relay keeps its students for the next one.
  EXPECT_TRUE(relay.waitForLine("RelayEngine 上游連線中斷"));
  run = runTeacher({"send", target(relay), "switchDisplay", "2"});
  EXPECT_EQ(run.status, 0) << run.err;
  for (auto* student : {&dialling, &assigned}) {
    EXPECT_TRUE(student->waitForLine("收到切換顯示器通知：2"));
  }
}

TEST(TeacherMulticastTest, ProbeReportsWhatTheStudentCounted) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  TempDir home;
  StudentProcess student(home.path(), {"--student-name", "Lab-01"});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  const auto run = runTeacher({"probe", target(student), "--rate", "100", "--seconds", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Every datagram arrives on loopback: the report after the last one counts them all.
  EXPECT_TRUE(contains(run.out, "(Lab-01): 100 packets, ")) << run.out;
  EXPECT_TRUE(contains(run.out, "loss 0.0%")) << run.out;
  EXPECT_TRUE(contains(run.out, "probe: sent 100 datagrams; 1 of 1 target reported")) << run.out;
  EXPECT_TRUE(student.waitForLine("組播探測統計已停止"));
}

TEST(TeacherMulticastTest, StreamsOverMulticastEvenWithLoss) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  TempDir home;
  const auto clip = makeClip(home);
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  const auto run = runTeacher({"stream", target(student), clip.string(), "--multicast",
                               "--loss", "2", "--repeat", "2"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "stream: sent 60 frames")) << run.out;
  EXPECT_TRUE(contains(run.out, "--loss dropped ")) << run.out;
  EXPECT_TRUE(student.waitForLine("組播畫面與音訊接收已啟動（239.255.42.99:7100）"));
  // Parity repairs single losses; whatever it cannot, the next keyframe does.
  EXPECT_TRUE(waitForDiagnostic(student, "Headless display: broadcast picture 320x240 shown"));
}

TEST(TeacherMulticastTest, StreamsLiveOverMulticast) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  TempDir home;
  const auto clip = makeClip(home);
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  const auto run = runTeacher({"stream", target(student), clip.string(), "--multicast", "--live",
                               "--repeat", "2"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "stream: sent 60 frames")) << run.out;
  EXPECT_TRUE(student.waitForLine("組播畫面與音訊接收已啟動（239.255.42.99:7100）"));
  EXPECT_TRUE(waitForDiagnostic(student, "Headless display: broadcast picture 320x240 shown"));
  EXPECT_TRUE(waitForDiagnostic(student, "decodeErrors=0")) << student.diagnosticLog();
}

// With a PIN the tool signs: the student takes the stream by its tag. Unsigned on request, for
// students that do not know signed streams, the teacher's address is the filter again.
TEST(TeacherMulticastTest, WithAPINTheStreamIsSignedUnlessAskedOtherwise) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  TempDir home;
  const auto clip = makeClip(home);
  StudentProcess student(home.path(), {"--classroom-pin", "4711-signed"});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  auto run = runTeacher({"--classroom-pin", "4711-signed", "stream", target(student),
                         clip.string(), "--multicast"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.err, "signing the multicast datagrams with the classroom PIN")) << run.err;
  EXPECT_TRUE(waitForDiagnostic(student, "組播畫面與音訊只接收本串流簽章有效的封包（串流 "));
  EXPECT_TRUE(waitForDiagnostic(student, "Headless display: broadcast picture 320x240 shown"));
  EXPECT_FALSE(contains(student.diagnosticLog(), "組播已丟棄"));

  run = runTeacher({"--classroom-pin", "4711-signed", "stream", target(student), clip.string(),
                    "--multicast", "--unsigned-multicast"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(contains(run.err, "signing")) << run.err;
  EXPECT_TRUE(waitForDiagnostic(student, "組播畫面與音訊只接收教師位址：127.0.0.1"));
}

TEST(TeacherMulticastTest, PlaysASoundOverMulticast) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  TempDir home;
  const auto sound = makeSound(home);
  StudentProcess student(home.path(), {});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  const auto run = runTeacher({"audio", target(student), sound.string(), "--multicast"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "audio: sent 100 chunks (1.00 s) as APAU to 1 of 1 target"))
      << run.out;
  EXPECT_TRUE(student.waitForLine("組播畫面與音訊接收已啟動（239.255.42.99:7100）"));
  // Each 10 ms chunk is larger than a datagram: what the player counts, it rebuilt first.
  EXPECT_TRUE(waitForDiagnostic(student, "音訊播放狀態: 收到="));
}

// A stranger on the group streaming pictures of its own from `address` until it is destroyed.
class StrangerStream {
 public:
  StrangerStream(const TempDir& folder, const std::string& address)
      : clip_(makeH264TestClip("testsrc2=size=160x120:rate=30", 15, 15,
                                        folder / "stranger.h264")),
        sender_(orvessa::MulticastTransport::create(nullptr, orvessa::WorkerPool::shared())) {
    sender_->startSender(orvessa::MulticastTransport::videoPort, std::nullopt, address);
    thread_ = std::jthread([this](std::stop_token stop) {
      for (std::size_t i = 0; !stop.stop_requested(); ++i) {
        sender_->send(clip_[i % clip_.size()].record());
        std::this_thread::sleep_for(33ms);
      }
    });
  }
  ~StrangerStream() {
    thread_.request_stop();
    thread_.join();
    sender_->stop();
  }

 private:
  std::vector<H264TestFrame> clip_;
  std::shared_ptr<orvessa::MulticastTransport> sender_;
  std::jthread thread_;
};

// Inside the namespace every 127.x.y.z address is this host's, so each node below sends and
// connects from an address of its own, as computers on a LAN would. The student dials its relay
// at 127.0.0.2, so its only teacher link comes from there; the teacher links to the relay from
// 127.0.0.1 and multicasts from there, straight to the student; a stranger streams from
// 127.0.0.3 the whole time.
TEST(TeacherMulticastTest, ReachesAStudentBehindARelayWhichNamesItsTeacherAndAStrangersDoesNot) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  TempDir home;
  TempDir relayHome;
  const auto clip = makeClip(home);
  StudentProcess relay(relayHome.path(), {"--student-name", "Relay-1", "--relay"});
  ASSERT_TRUE(relay.waitForLine("正在監聽 _classroom-ctrl._tcp.（role=relay）"));
  StudentProcess student(home.path(), {"--student-name", "Lab-01", "--upstream",
                                       "127.0.0.2:" + std::to_string(relay.port())});
  ASSERT_TRUE(relay.waitForLine("RelayEngine 下游節點已註冊：Lab-01"));
  StrangerStream stranger(home, "127.0.0.3");

  const auto run = runTeacher({"stream", target(relay), clip.string(), "--multicast", "--repeat", "3"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(student.waitForLine("組播畫面與音訊接收已啟動（239.255.42.99:7100）"));
  // The relay named where its teacher is: taken from the start, no lone-sender guess needed.
  EXPECT_TRUE(waitForDiagnostic(student, "組播畫面與音訊只接收教師位址：127.0.0.2, 127.0.0.1"));
  EXPECT_TRUE(waitForDiagnostic(student, "Headless display: broadcast picture 320x240 shown"));
  EXPECT_TRUE(waitForDiagnostic(student, "組播已丟棄非教師來源的封包（127.0.0.3 → 埠 7100"));
  const std::string log = student.diagnosticLog();
  EXPECT_FALSE(contains(log, "broadcast picture 160x120")) << "the stranger's picture was shown";
  EXPECT_FALSE(contains(log, "改為接收")) << log;
}

// A teacher whose multicast leaves by another interface than its link names that interface in
// its greeting (here --interface 127.0.0.4; the link runs from 127.0.0.1).
TEST(TeacherMulticastTest, ATeacherSendingByAnotherInterfaceNamesItAndIsTaken) {
  ORVESSA_SKIP_UNLESS_IN_PRIVATE_NETNS();
  TempDir home;
  const auto clip = makeClip(home);
  StudentProcess student(home.path(), {"--student-name", "Lab-01"});
  ASSERT_TRUE(student.waitForLine("正在監聽"));
  StrangerStream stranger(home, "127.0.0.3");
  const auto run = runTeacher({"stream", target(student), clip.string(), "--multicast",
                               "--interface", "127.0.0.4", "--repeat", "3"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(waitForDiagnostic(student, "組播畫面與音訊只接收教師位址：127.0.0.1, 127.0.0.4"));
  EXPECT_TRUE(waitForDiagnostic(student, "Headless display: broadcast picture 320x240 shown"));
  EXPECT_FALSE(contains(student.diagnosticLog(), "broadcast picture 160x120"));
}

}  // namespace

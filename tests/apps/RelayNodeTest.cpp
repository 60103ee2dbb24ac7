// End-to-end relaying: the real orvessa-student started with "--relay" between a teacher played
// over a real link and real student processes, all on loopback.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "StudentProcess.h"
#include "TeacherLink.h"
#include "TieredStudentClient.h"
#include "control/ClassroomContext.h"
#include "playback/H264TestClip.h"
#include "packets/RelayFramePacket.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayMessages.h"
#include "relay/RelayTelemetryPayload.h"
#include "runtime/SystemClock.h"
#include "support/MemoryPreferenceStore.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

namespace {

CommandMessage teacher(CommandType type, std::optional<std::string> payload = std::nullopt) {
  return CommandMessage(type, "teacher-1", "Teacher", std::move(payload));
}

std::string upstreamOption(const StudentProcess& relay) {
  return "127.0.0.1:" + std::to_string(relay.port());
}

bool waitForDiagnostic(const StudentProcess& process, const std::string& text) {
  for (int i = 0; i < 200 && process.diagnosticLog().find(text) == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  return process.diagnosticLog().find(text) != std::string::npos;
}

// A teacher streaming both tiers at 30 frames a second until it goes: large primary frames with a
// keyframe every second, small secondary ones with a keyframe every half second.
class TieredStream {
 public:
  explicit TieredStream(PeerConnection& link) : link_(link), thread_([this](std::stop_token stop) { run(stop); }) {}
  std::uint32_t primarySent() const { return primarySent_; }

 private:
  void run(const std::stop_token& stop) {
    for (std::uint32_t seq = 1; !stop.stop_requested(); ++seq) {
      send(StreamTier::primary, seq, seq % 30 == 1, 24 * 1024);
      primarySent_ = seq;
      send(StreamTier::secondary, seq, seq % 15 == 1, 1024);
      std::this_thread::sleep_for(33ms);
    }
  }
  void send(StreamTier tier, std::uint32_t seq, bool isKeyframe, std::size_t size) {
    const Bytes sps{0x67, 0x42}, pps{0x68, 0xce};
    const Bytes payload(size, 0x41);
    auto inner = isKeyframe ? RelayFramePacket::buildFZHVFrame(true, sps, pps, payload)
                            : RelayFramePacket::buildFZHVFrame(false, {}, {}, payload);
    RelayFramePacket packet{tier, seq, RelayFramePacket::nowMicros(), std::move(inner)};
    link_.sendPrepackedFrame(makeSharedBytes(packet.pack()), isKeyframe, true);
  }

  PeerConnection& link_;
  std::atomic<std::uint32_t> primarySent_{0};
  std::jthread thread_;
};

struct RelayNodeTest : ::testing::Test {
  void SetUp() override {
    ClassroomContext::install(std::make_shared<ClassroomContext>(
        std::vector<std::string>{"teacher"}, std::make_shared<MemoryPreferenceStore>(),
        SystemClock::shared()));
  }

  // A relay process with the teacher linked to it as its upstream.
  void startRelayWithTeacher() {
    relay = std::make_unique<StudentProcess>(homes[0].path(),
                                             std::vector<std::string>{"--student-name", "Relay-1",
                                                                      "--relay"});
    ASSERT_TRUE(relay->waitForLine("正在監聽 _classroom-ctrl._tcp.（role=relay）"));
    teacherLink = std::make_unique<TeacherLink>(relay->port());
    // The relay speaks first, as a relay; the teacher's greeting makes it the upstream.
    auto hello = teacherLink->waitFor(CommandType::hello);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->payload(), "relay");
    EXPECT_EQ(hello->senderName(), "Relay-1");
    teacherLink->send(CommandMessage::hello(PeerNodeRole::teacher, "teacher-1", "Teacher"));
    ASSERT_TRUE(teacherLink->waitFor(CommandType::helloAck));
    ASSERT_TRUE(relay->waitForLine("RelayEngine 上游教師已註冊：Teacher"));
  }
  std::unique_ptr<StudentProcess> student(std::size_t home, const std::string& name,
                                          std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {"--student-name", name};
    arguments.insert(arguments.end(), more.begin(), more.end());
    auto process = std::make_unique<StudentProcess>(homes[home].path(), arguments);
    EXPECT_TRUE(process->waitForLine("正在監聽"));
    return process;
  }
  void assign(std::vector<std::pair<std::string, std::uint16_t>> students, bool replaceExisting) {
    RelayAssignPayload assignment;
    assignment.relayID = "sim-Relay-1";
    assignment.replaceExisting = replaceExisting;
    for (const auto& [name, port] : students) {
      assignment.targets.push_back(RelayDownstreamTarget{"sim-" + name, name, "127.0.0.1", port});
    }
    teacherLink->send(RelayMessages::relayAssign(assignment, "teacher-1", "Teacher"));
  }
  // The first telemetry report the relay sends up that satisfies `wanted`.
  std::optional<RelayTelemetryPayload> telemetry(
      const std::function<bool(const RelayTelemetryPayload&)>& wanted,
      std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto message = teacherLink->waitFor(CommandType::relayTelemetry, 3s);
      if (!message || !message->payload()) continue;
      auto report = RelayTelemetryPayload::fromJSONText(*message->payload());
      if (report && wanted(*report)) return report;
    }
    return std::nullopt;
  }

  TempDir homes[5];
  std::unique_ptr<StudentProcess> relay;
  std::unique_ptr<TeacherLink> teacherLink;
};

TEST_F(RelayNodeTest, TheTeachersCommandsFanOutAndTheStudentsRepliesComeBack) {
  ASSERT_NO_FATAL_FAILURE(startRelayWithTeacher());
  // One student the relay dials when the teacher assigns it, two that dial the relay.
  auto dialled = student(1, "Lab-A");
  assign({{"Lab-A", dialled->port()}}, false);
  ASSERT_TRUE(dialled->waitForLine("收到握手（relay）"));
  ASSERT_TRUE(relay->waitForLine("Lab-A"));
  auto first = student(2, "Lab-B", {"--upstream", upstreamOption(*relay)});
  auto second = student(3, "Lab-C", {"--upstream", upstreamOption(*relay)});
  ASSERT_TRUE(relay->waitForLine("RelayEngine 下游節點已註冊：Lab-B"));
  ASSERT_TRUE(relay->waitForLine("RelayEngine 下游節點已註冊：Lab-C"));
  EXPECT_TRUE(first->waitForLine("收到握手（relay）"));

  teacherLink->send(teacher(CommandType::switchDisplay, "2"));
  for (auto* process : {dialled.get(), first.get(), second.get()}) {
    EXPECT_TRUE(process->waitForLine("收到切換顯示器通知：2"));
  }
  teacherLink->send(teacher(CommandType::ping, "roll-call"));
  std::set<std::string> answered;
  while (auto pong = teacherLink->waitFor(CommandType::pong)) {
    EXPECT_EQ(pong->payload(), "roll-call");
    answered.insert(pong->senderName());
    if (answered.size() == 3) break;
  }
  EXPECT_EQ(answered, (std::set<std::string>{"Lab-A", "Lab-B", "Lab-C"}));

  // Reports come every 2 s; the ping and the display switch went down to three students each
  // and three pongs came up.
  auto report = telemetry([](const RelayTelemetryPayload& r) { return r.downstreamCount == 3; });
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->upstreamConnected);
  EXPECT_EQ(report->relayID, "sim-Relay-1");
  EXPECT_EQ(report->controlMessagesForwarded, 9u);
  auto next = telemetry([](const RelayTelemetryPayload&) { return true; });
  ASSERT_TRUE(next);
  EXPECT_NEAR(static_cast<double>(next->timestampMs - report->timestampMs), 2000.0, 500.0);
}

TEST_F(RelayNodeTest, TheStreamIsForwardedAndALateStudentStartsFromTheCachedKeyframe) {
  const auto clip = makeH264TestClip("testsrc=size=320x240:rate=30", 10, 30,
                                     homes[4].path() / "clip.h264");
  ASSERT_EQ(clip.size(), 10u);
  ASSERT_TRUE(clip[0].key);
  ASSERT_NO_FATAL_FAILURE(startRelayWithTeacher());
  auto early = student(1, "Lab-A", {"--upstream", upstreamOption(*relay)});
  ASSERT_TRUE(relay->waitForLine("RelayEngine 下游節點已註冊：Lab-A"));

  teacherLink->send(teacher(CommandType::streamStart));
  ASSERT_TRUE(early->waitForLine("單播高清畫面接收已啟動"));
  for (const auto& frame : clip) {
    teacherLink->link().sendFrame(frame.record());
    std::this_thread::sleep_for(10ms);
  }
  const std::string shown = "Headless display: broadcast picture 320x240 shown";
  EXPECT_TRUE(waitForDiagnostic(*early, shown));

  // The teacher sends nothing more: what the late student shows can only be the relay's copy of
  // the keyframe, sent right after its registration with the stream's start. Inter frames
  // followed that keyframe, so the relay also asks the teacher for a new one to go on from.
  auto late = student(2, "Lab-B", {"--upstream", upstreamOption(*relay)});
  ASSERT_TRUE(late->waitForLine("單播高清畫面接收已啟動"));
  EXPECT_TRUE(waitForDiagnostic(*late, shown));
  EXPECT_TRUE(teacherLink->waitFor(CommandType::requestKeyframe, 2s));

  auto report = telemetry([](const RelayTelemetryPayload& r) {
    return r.downstreamCount == 2 && r.cachedIDRsServed == 1;
  });
  ASSERT_TRUE(report);
  EXPECT_EQ(report->forwardedVideoFrames, clip.size());
  EXPECT_EQ(report->forwardedAudioPackets, 0u);
}

TEST_F(RelayNodeTest, ARelayMeetingARelayIsRefusedAsALoop) {
  ASSERT_NO_FATAL_FAILURE(startRelayWithTeacher());
  auto other = std::make_unique<StudentProcess>(
      homes[1].path(), std::vector<std::string>{"--student-name", "Relay-2", "--relay",
                                                "--upstream", upstreamOption(*relay)});
  EXPECT_TRUE(relay->waitForLine("RelayEngine 拒絕環路連線"));
  EXPECT_TRUE(other->waitForLine("RelayEngine 拒絕環路連線"));

  // What the refused side is told, seen from a link of the test's own.
  TeacherLink stranger(relay->port());
  ASSERT_TRUE(stranger.waitFor(CommandType::hello));
  stranger.send(CommandMessage::hello(PeerNodeRole::relay, "relay-x", "Relay-X"));
  auto refusal = stranger.waitFor(CommandType::helloAck);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->payload(), "loop-rejected");
  EXPECT_TRUE(stranger.waitUntilLost());
  EXPECT_TRUE(relay->waitForLine("RelayEngine 拒絕環路連線（節點角色=relay sender=Relay-X）"));
}

TEST_F(RelayNodeTest, AnotherTeacherIsRefusedWhileTheTeacherIsConnectedAndItsCommandsGoNowhere) {
  ASSERT_NO_FATAL_FAILURE(startRelayWithTeacher());
  auto lab = student(1, "Lab-A", {"--upstream", upstreamOption(*relay)});
  ASSERT_TRUE(relay->waitForLine("RelayEngine 下游節點已註冊：Lab-A"));

  TeacherLink impostor(relay->port());
  ASSERT_TRUE(impostor.waitFor(CommandType::hello));
  impostor.send(CommandMessage::hello(PeerNodeRole::teacher, "impostor-1", "Impostor"));
  impostor.send(CommandMessage(CommandType::switchDisplay, "impostor-1", "Impostor", "7"));
  EXPECT_TRUE(impostor.waitUntilLost());
  EXPECT_TRUE(relay->waitForLine("RelayEngine 拒絕另一教師接管上游（sender=Impostor，id=impostor-1）"));

  // The teacher keeps its link and the class.
  EXPECT_FALSE(teacherLink->waitUntilLost(300ms));
  teacherLink->send(teacher(CommandType::switchDisplay, "2"));
  EXPECT_TRUE(lab->waitForLine("收到切換顯示器通知：2"));
  EXPECT_EQ(lab->countLines("收到切換顯示器通知：7"), 0u);
}

TEST_F(RelayNodeTest, AnAssignmentReplacingTheStudentsAndAnEmptyOneReleaseTheOldOnes) {
  ASSERT_NO_FATAL_FAILURE(startRelayWithTeacher());
  auto a = student(1, "Lab-A");
  auto b = student(2, "Lab-B");
  assign({{"Lab-A", a->port()}}, false);
  ASSERT_TRUE(a->waitForLine("收到握手（relay）"));

  assign({{"Lab-B", b->port()}}, true);
  EXPECT_TRUE(b->waitForLine("收到握手（relay）"));
  EXPECT_TRUE(a->waitForLine("教師連線已中斷")) << "Lab-A is no longer among the targets";
  ASSERT_TRUE(telemetry([](const RelayTelemetryPayload& r) { return r.downstreamCount == 1; }));

  assign({}, true);
  EXPECT_TRUE(b->waitForLine("教師連線已中斷"));
  ASSERT_TRUE(telemetry([](const RelayTelemetryPayload& r) { return r.downstreamCount == 0; }));
  EXPECT_EQ(a->countLines("收到握手（relay）"), 1u) << "nobody was dialled again";
}

TEST_F(RelayNodeTest, AStudentThatStopsReadingMovesToTheLowerTierAndResumesOnItsKeyframe) {
  using Packet = TieredStudentClient::Packet;
  ASSERT_NO_FATAL_FAILURE(startRelayWithTeacher());
  teacherLink->send(teacher(CommandType::streamStart));
  TieredStudentClient steady(relay->port(), "Steady");
  TieredStudentClient stalled(relay->port(), "Stalled", 16 * 1024);
  ASSERT_TRUE(relay->waitForLine("RelayEngine 下游節點已註冊：Steady"));
  ASSERT_TRUE(relay->waitForLine("RelayEngine 下游節點已註冊：Stalled"));
  stalled.stopReading();

  std::uint32_t primarySent;
  {
    TieredStream stream(teacherLink->link());
    // Reports come at most every 2 s, from the link's first drop on.
    ASSERT_TRUE(relay->waitForLine("RelayEngine 下游擁塞自動切換 StreamTier=secondary（peer=Stalled）", 30s));
    stalled.readAgain();
    EXPECT_TRUE(stalled.waitUntil([](const std::vector<Packet>& packets) {
      return std::count_if(packets.begin(), packets.end(),
                           [](const Packet& p) { return p.tier == StreamTier::secondary; }) >= 20;
    }));
    primarySent = stream.primarySent();
  }

  // The steady student got every frame of its tier, in order, and nothing else.
  ASSERT_TRUE(steady.waitUntil([&](const std::vector<Packet>& packets) {
    return !packets.empty() && packets.back().seq >= primarySent;
  }));
  const auto steadyPackets = steady.packets();
  for (std::size_t i = 0; i < steadyPackets.size(); ++i) {
    ASSERT_EQ(steadyPackets[i].tier, StreamTier::primary);
    ASSERT_EQ(steadyPackets[i].seq, i + 1) << "the steady student missed a frame";
  }

  // The stalled one read what its socket still held, then its tier from a keyframe on, with no
  // frame of the old tier after it and none of the new one missing.
  const auto packets = stalled.packets();
  const auto switched = std::find_if(packets.begin(), packets.end(),
                                     [](const Packet& p) { return p.tier == StreamTier::secondary; });
  ASSERT_NE(switched, packets.end());
  EXPECT_TRUE(switched->isKeyframe);
  for (auto it = switched; it != packets.end(); ++it) {
    ASSERT_EQ(it->tier, StreamTier::secondary);
    ASSERT_EQ(it->seq, switched->seq + (it - switched)) << "a frame of the new tier is missing";
  }
  // Of the frames sent while it slept, only what the sockets held came late: its own small
  // receive buffer and the 1 MiB the relay's socket keeps unsent at most, about 45 frames of
  // this stream. Without that limit the kernel held about 160.
  const auto staleFrames = static_cast<std::size_t>(switched - packets.begin());
  EXPECT_LT(staleFrames, 64u) << "of " << switched->seq << " frames sent until the switch";
  std::printf("stopped student: %zu stale frames read of %u sent until the switch\n", staleFrames,
              switched->seq);

  auto report = telemetry([](const RelayTelemetryPayload& r) { return r.congestedEvents >= 3; });
  ASSERT_TRUE(report);
}

}  // namespace

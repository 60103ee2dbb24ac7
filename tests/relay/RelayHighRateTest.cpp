// A high-rate stream through a relay over real loopback links: a 1080p30 stream of 37 Mbit/s
// (1.5 MB keyframes, 131 KB inter frames) from a teacher's link, through the engine, to a student
// that reads everything. Each keyframe comes with the next quarter second of frames at once, as
// from a sender that was held up; the rest at the stream's pace.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "../net/LinkTestKit.h"
#include "net/SocketPeerNetwork.h"
#include "relay/RelayEngine.h"

using namespace std::chrono_literals;

namespace orvessa::test {
namespace {

constexpr std::size_t keyframeSize = 1'500'000;
constexpr std::size_t interFrameSize = 131'359;
constexpr int framesPerKeyframe = 30;
constexpr int burst = 8;

bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct RelayOnLoopback : ::testing::Test {
  void SetUp() override {
    engine->start();
    std::string error;
    listener = TcpListener::open(pool.makeStrandQueue("test.relay.listener"), 0, error);
    ASSERT_NE(listener, nullptr) << error;
    listener->start([engine = engine](AcceptedSocket socket) {
      engine->acceptConnection({std::move(socket), {}});
    });
  }
  void TearDown() override {
    for (auto& link : links) link->close();
    if (listener) listener->stop();
    engine->stop();
  }

  // A link dialled to the relay that greets it as `role`, with `events` attached.
  std::shared_ptr<PeerConnection> dial(PeerNodeRole role, const std::string& name, LinkEvents& events) {
    auto link = PeerConnection::connectTo(pool, loopback(listener->port()), pool.makeQueue("test.main"),
                                          PeerLinkParameters{});
    events.attach(*link);
    link->start();
    link->send(CommandMessage::hello(role, name + "-id", name));
    links.push_back(link);
    return link;
  }

  WorkerPool& pool = WorkerPool::shared();
  std::shared_ptr<RelayEngine> engine = RelayEngine::make(
      "relay-id", "Relay", pool, std::make_shared<SocketPeerNetwork>(pool));
  std::shared_ptr<TcpListener> listener;
  std::vector<std::shared_ptr<PeerConnection>> links;
};

TEST_F(RelayOnLoopback, AStudentThatReadsGetsEveryFrameOfAHighRateStream) {
#if defined(__SANITIZE_THREAD__)
  // A rate test: the thread sanitizer's debug build runs the links several times slower than the
  // stream's real time, so the teacher's link falls behind and drops frames by design. The
  // relay's threads are checked by the sanitizer in the other relay tests.
  GTEST_SKIP() << "37 Mbit/s in real time is beyond a thread-sanitized debug build";
#endif
  LinkEvents teacherEvents;
  LinkEvents studentEvents;
  auto teacher = dial(PeerNodeRole::teacher, "Teacher", teacherEvents);
  ASSERT_TRUE(eventually([&] { return engine->currentUpstreamName().has_value(); }));
  dial(PeerNodeRole::student, "Student", studentEvents);
  ASSERT_TRUE(eventually([&] { return engine->downstreamSnapshot().size() == 1; }));

  constexpr int frames = 2 * framesPerKeyframe;
  auto due = std::chrono::steady_clock::now();
  for (int i = 0; i < frames; ++i) {
    const bool isKey = i % framesPerKeyframe == 0;
    if (isKey) {
      due = std::chrono::steady_clock::now();
    } else if (i % framesPerKeyframe >= burst) {
      due += 33ms;
      std::this_thread::sleep_until(due);
    }
    teacher->sendFrame(h264Record(isKey, isKey ? keyframeSize : interFrameSize,
                                  static_cast<std::uint8_t>(i + 1)));
  }

  studentEvents.waitForKind("frame", frames, 10s);
  std::vector<int> tags;
  for (const auto& event : studentEvents.all()) {
    if (event.kind == "frame") tags.push_back(event.bytes.back());
  }
  std::vector<int> expected(frames);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(tags, expected);
  EXPECT_EQ(teacherEvents.count("keyframe"), 0u) << "the teacher's link dropped frames";
  const auto statistics = engine->statistics();
  EXPECT_EQ(statistics.congestedEvents, 0u) << "the student's link dropped frames";
  EXPECT_EQ(statistics.videoFramesWithheld, 0u);
}

}  // namespace
}  // namespace orvessa::test

// A high-rate stream through a relay on loopback: a teacher's link hands a 1080p30 stream of
// 37 Mbit/s with 1.5 MB keyframes (every two seconds) to a RelayEngine listening on a free port,
// which forwards it over a real link to one student reading as fast as its link delivers. The
// baseline, in the same process, sends the same stream over the same kind of link straight to a
// student, with no relay between.
//
//   frames received   of the frames the teacher handed over, how many reached the student;
//                     target: the relay's student gets every frame (ratio 1.0 to those sent)
//   longest stall     the longest time between two frames arriving at the student while the
//                     stream runs (a frame every 33 ms when nothing is lost)
//
// The frames carry random bytes of the right sizes (no decoder is involved) and their index in
// their last four bytes.
//   build/bench/bench_HighRateRelayBench [FRAMES] [MBIT_PER_SECOND] [KEYFRAME_BYTES] [GOP_FRAMES]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "RelayBenchNode.h"
#include "control/CommandMessage.h"
#include "control/DiagLog.h"
#include "net/PeerConnection.h"
#include "net/TcpListener.h"
#include "packets/H264FrameRecord.h"
#include "runtime/WorkerPool.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::bench;

namespace {

using SteadyClock = std::chrono::steady_clock;

struct StreamShape {
  int frames = 301;
  double megabitsPerSecond = 37;
  std::size_t keyframeBytes = 1'500'000;
  int framesPerKeyframe = 60;
  static constexpr int framesPerSecond = 30;
  static constexpr std::chrono::nanoseconds frameInterval{1'000'000'000 / framesPerSecond};

  std::size_t interFrameBytes() const {
    const double gopBytes = megabitsPerSecond * 1e6 / 8 * framesPerKeyframe / framesPerSecond;
    return static_cast<std::size_t>(std::max(1000.0, (gopBytes - static_cast<double>(keyframeBytes)) /
                                                         (framesPerKeyframe - 1)));
  }
};

// One "FZHV" record of `size` bytes: a NAL unit of random bytes, the index goes in its last four.
Bytes record(bool isKey, std::size_t size, std::mt19937& random) {
  const Bytes sps{0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0x84};
  const Bytes pps{0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
  const std::size_t header = H264FrameRecord::headerSize + (isKey ? sps.size() + pps.size() : 0);
  Bytes unit(size - header);
  for (auto& byte : unit) byte = static_cast<std::uint8_t>(random());
  const auto length = static_cast<std::uint32_t>(unit.size() - 4);
  unit[0] = static_cast<std::uint8_t>(length >> 24);
  unit[1] = static_cast<std::uint8_t>(length >> 16);
  unit[2] = static_cast<std::uint8_t>(length >> 8);
  unit[3] = static_cast<std::uint8_t>(length);
  unit[4] = isKey ? 0x65 : 0x41;
  if (!isKey) return H264FrameRecord::pack(unit, false, std::nullopt, std::nullopt);
  return H264FrameRecord::pack(unit, true, ByteView(sps), ByteView(pps));
}

void stampIndex(Bytes& frame, std::uint32_t index) {
  for (int i = 0; i < 4; ++i) frame[frame.size() - 4 + i] = static_cast<std::uint8_t>(index >> (8 * i));
}

std::uint32_t readIndex(const Bytes& frame) {
  std::uint32_t index = 0;
  for (int i = 0; i < 4; ++i) index |= static_cast<std::uint32_t>(frame[frame.size() - 4 + i]) << (8 * i);
  return index;
}

// What one student received.
class Arrivals {
 public:
  void record(std::uint32_t index) {
    std::lock_guard guard(lock_);
    times_.push_back(SteadyClock::now());
    indices_.push_back(index);
  }
  std::size_t count() const {
    std::lock_guard guard(lock_);
    return indices_.size();
  }
  struct Stalls {
    double longestMillis = 0;
    std::uint32_t endedBy = 0;  // the frame that arrived at the end of the longest stall
    int over = 0;               // stalls longer than the threshold
  };
  Stalls stalls(std::chrono::milliseconds threshold) const {
    std::lock_guard guard(lock_);
    Stalls found;
    for (std::size_t i = 1; i < times_.size(); ++i) {
      const std::chrono::duration<double, std::milli> gap = times_[i] - times_[i - 1];
      if (gap.count() > found.longestMillis) {
        found.longestMillis = gap.count();
        found.endedBy = indices_[i];
      }
      if (gap > threshold) ++found.over;
    }
    return found;
  }

 private:
  mutable std::mutex lock_;
  std::vector<SteadyClock::time_point> times_;
  std::vector<std::uint32_t> indices_;
};

std::shared_ptr<SerialQueue> mainQueue(const char* label) { return WorkerPool::shared().makeQueue(label); }

// A student's end of a link: counts every video frame as it arrives.
void listenAsStudent(PeerConnection& link, Arrivals& arrivals) {
  PeerLink::Callbacks callbacks;
  callbacks.onFrame = [&arrivals](Bytes frame) {
    if (frame.size() >= H264FrameRecord::headerSize + 4) arrivals.record(readIndex(frame));
  };
  link.setCallbacks(std::move(callbacks));
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = SteadyClock::now() + timeout;
  while (!condition()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Streams at the stream's own pace over `teacher`, then waits until the student is quiet.
void play(PeerConnection& teacher, const StreamShape& shape, const Arrivals& arrivals) {
  std::mt19937 random(7);
  const Bytes keyframe = record(true, shape.keyframeBytes, random);
  const Bytes interFrame = record(false, shape.interFrameBytes(), random);
  auto due = SteadyClock::now();
  for (int i = 0; i < shape.frames; ++i, due += StreamShape::frameInterval) {
    std::this_thread::sleep_until(due);
    Bytes frame = i % shape.framesPerKeyframe == 0 ? keyframe : interFrame;
    stampIndex(frame, static_cast<std::uint32_t>(i));
    teacher.sendFrame(frame);
  }
  // Until every frame is in, or none has come for two seconds (a busy computer may hold the last
  // ones back for a while).
  auto seen = arrivals.count();
  while (seen < static_cast<std::size_t>(shape.frames)) {
    std::this_thread::sleep_for(2s);
    const auto now = arrivals.count();
    if (now == seen) break;
    seen = now;
  }
}

struct Figures {
  std::size_t received;
  double longestStallMillis;
  int stallsOver100ms;
};

Figures report(const char* name, const Arrivals& arrivals, const StreamShape& shape) {
  const auto stalls = arrivals.stalls(100ms);
  std::printf("%-22s %3zu of %d frames, longest stall %6.0f ms (before frame %u), %d stalls over "
              "100 ms\n",
              name, arrivals.count(), shape.frames, stalls.longestMillis, stalls.endedBy, stalls.over);
  return {arrivals.count(), stalls.longestMillis, stalls.over};
}

std::shared_ptr<PeerConnection> dial(std::uint16_t port, const char* label) {
  return PeerConnection::connectTo(WorkerPool::shared(), PeerEndpoint{std::nullopt, "127.0.0.1", port, "/"},
                                   mainQueue(label), PeerLinkParameters{});
}

// The teacher's end: counts the times its own link had to drop a frame (and asked for a keyframe,
// at most every 2 s).
std::shared_ptr<std::atomic<int>> countDrops(PeerConnection& teacher) {
  auto drops = std::make_shared<std::atomic<int>>(0);
  PeerLink::Callbacks callbacks;
  callbacks.onKeyframeNeeded = [drops] { ++*drops; };
  teacher.setCallbacks(std::move(callbacks));
  return drops;
}

// Baseline: the teacher's link straight to a student's link.
Figures direct(const StreamShape& shape) {
  Arrivals arrivals;
  std::string error;
  auto listener = TcpListener::open(WorkerPool::shared().makeStrandQueue("bench.direct.listener"), 0, error);
  if (!listener) {
    std::fprintf(stderr, "cannot listen: %s\n", error.c_str());
    std::exit(1);
  }
  std::mutex lock;
  std::shared_ptr<PeerConnection> student;
  listener->start([&](AcceptedSocket socket) {
    auto link = PeerConnection::accepted(WorkerPool::shared(), std::move(socket),
                                         mainQueue("bench.student"), PeerLinkParameters{});
    listenAsStudent(*link, arrivals);
    link->start();
    std::lock_guard guard(lock);
    student = link;
  });
  auto teacher = dial(listener->port(), "bench.teacher");
  const auto teacherDrops = countDrops(*teacher);
  teacher->start();
  if (!waitUntil([&] { return teacher->isReady(); }, 5s)) {
    std::fprintf(stderr, "the direct link did not come up\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(100ms);
  play(*teacher, shape, arrivals);
  auto figures = report("teacher -> student", arrivals, shape);
  std::printf("  keyframe requests of the teacher's link (it dropped frames): %d\n", teacherDrops->load());
  teacher->close();
  listener->stop();
  std::lock_guard guard(lock);
  if (student) student->close();
  return figures;
}

Figures relayed(const StreamShape& shape) {
  Arrivals arrivals;
  RelayBenchNode relay;
  auto teacher = dial(relay.port(), "bench.teacher");
  const auto teacherDrops = countDrops(*teacher);
  teacher->start();
  teacher->send(CommandMessage::hello(PeerNodeRole::teacher, "bench-teacher", "Teacher"));
  if (!waitUntil([&] { return relay.engine()->currentUpstreamName().has_value(); }, 5s)) {
    std::fprintf(stderr, "the relay did not take the teacher\n");
    std::exit(1);
  }
  auto student = dial(relay.port(), "bench.student");
  listenAsStudent(*student, arrivals);
  student->start();
  student->send(CommandMessage::hello(PeerNodeRole::student, "bench-student", "Student"));
  if (!relay.waitForDownstreams(1, 5s)) {
    std::fprintf(stderr, "the relay did not register the student\n");
    std::exit(1);
  }
  std::this_thread::sleep_for(100ms);
  play(*teacher, shape, arrivals);
  auto figures = report("teacher -> relay -> student", arrivals, shape);
  const auto statistics = relay.engine()->statistics();
  std::printf("  keyframe requests of the teacher's link (it dropped frames): %d; relay: %llu frames "
              "taken from the teacher, %llu withheld, %llu congestion reports\n",
              teacherDrops->load(),
              static_cast<unsigned long long>(statistics.videoFramesForwarded),
              static_cast<unsigned long long>(statistics.videoFramesWithheld),
              static_cast<unsigned long long>(statistics.congestedEvents));
  student->close();
  teacher->close();
  std::this_thread::sleep_for(100ms);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  StreamShape shape;
  if (argc > 1) shape.frames = std::max(2, std::atoi(argv[1]));
  if (argc > 2) shape.megabitsPerSecond = std::max(1.0, std::atof(argv[2]));
  if (argc > 3) shape.keyframeBytes = std::max<std::size_t>(1000, std::strtoull(argv[3], nullptr, 10));
  if (argc > 4) shape.framesPerKeyframe = std::max(2, std::atoi(argv[4]));

  test::TempDir logFolder;
  DiagLog::redirectForTesting(logFolder / "high-rate-bench.log");

  std::printf("1080p30 stream: %.0f Mbit/s, %zu B keyframe every %d frames, %zu B inter frames, %d frames\n",
              shape.megabitsPerSecond, shape.keyframeBytes, shape.framesPerKeyframe,
              shape.interFrameBytes(), shape.frames);
  const auto baseline = direct(shape);
  const auto throughRelay = relayed(shape);
  const double ratio = static_cast<double>(throughRelay.received) / shape.frames;
  const bool met = throughRelay.received == static_cast<std::size_t>(shape.frames);
  std::printf("received through the relay / sent: %.3f (baseline without relay %.3f); target 1.0: %s\n",
              ratio, static_cast<double>(baseline.received) / shape.frames,
              met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}

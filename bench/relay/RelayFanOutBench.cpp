// The relay's fan-out on loopback: a 1080p30 stream (about 4 Mbit/s, a keyframe every 2 s) handed
// to a RelayEngine, which forwards it over real links to 40 students, each a client reading its
// own socket. The baseline, measured in the same process on the same links, hands the same frames
// to the links as the engine does (packed once, `sendPrepackedFrame` on each link), with no engine
// logic.
//
//   relay CPU per forwarded MB  the process's CPU time less the students' thread, over the bytes
//                               the students received, in turns of one keyframe interval each
//                               way; target: the engine at most `maxCPUOverhead` above the baseline
//   added latency per hop       hand-over to arrival at a student, every other frame each way,
//                               engine less baseline, p50 and p99 over every frame at every
//                               student; target: p99 under `maxAddedP99Millis`
//   stalled student             first of all, a 41st student stops reading while the 40 go on;
//                               target: resident memory at most `maxStallGrowthMB` above its idle
//                               figure throughout, and at most `maxRetainedMB` above it once the
//                               stalled link has gone (the stream still running)
//
// SECONDS (default 12) is how long the CPU comparison streams each way, and the latency comparison
// in all; longer runs steady the p99. STALL_SECONDS is how long the student stops reading
// (default 10; 60 for the whole minute).
//   build/bench/bench_RelayFanOutBench [SECONDS] [STALL_SECONDS]

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "FanOutClient.h"
#include "FanOutMeasures.h"
#include "RelayBenchNode.h"
#include "TeacherStream.h"
#include "control/DiagLog.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::bench;

namespace {

constexpr std::size_t studentCount = 40;
constexpr double maxCPUOverhead = 0.20;
constexpr double maxAddedP99Millis = 2.0;
constexpr double maxStallGrowthMB = 64;
// "Near idle": what a running stream may still hold once the stalled link is gone.
constexpr double maxRetainedMB = 16;

const char* verdict(bool met) { return met ? "target met" : "TARGET MISSED"; }

struct StallFigures {
  double idle, streaming, peak, afterGone;
  bool linkWentBeforeClose;
};

// With 41 students; the last stops reading for `stallTime`, then closes its socket.
StallFigures stalledStudent(RelayBenchNode& relay, TeacherStream& teacher, FanOutClient& staller,
                            std::chrono::seconds stallTime, const HandOver& handOver) {
  StallFigures figures{};
  std::this_thread::sleep_for(1s);
  figures.idle = residentMB();
  stream(teacher, 3s, handOver);
  figures.streaming = residentMB();
  staller.stall();
  figures.peak = figures.streaming;
  const auto samplePeak = [&] { figures.peak = std::max(figures.peak, residentMB()); };
  stream(teacher, stallTime, handOver, samplePeak);
  figures.linkWentBeforeClose = relay.downstreamCount() == studentCount;
  staller.close();
  relay.waitForDownstreams(studentCount, 5s);
  stream(teacher, 3s, handOver, samplePeak);
  figures.afterGone = residentMB();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds runTime(argc > 1 ? std::max(4, std::atoi(argv[1])) : 12);
  const std::chrono::seconds stallTime(argc > 2 ? std::max(1, std::atoi(argv[2])) : 10);

  // The engine logs every student it registers; keep that out of the user's own log.
  test::TempDir logFolder;
  DiagLog::redirectForTesting(logFolder / "relay-bench.log");

  Arrivals arrivals;
  ClientThread clients;
  RelayBenchNode relay;
  TeacherStream teacher;
  std::vector<std::shared_ptr<FanOutClient>> students;
  for (std::size_t i = 0; i <= studentCount; ++i) {
    students.push_back(std::make_shared<FanOutClient>(clients.context(), relay.port(),
                                                      "Student " + std::to_string(i + 1), arrivals));
  }
  if (!relay.waitForDownstreams(studentCount + 1, 10s)) {
    std::printf("the relay registered %zu of %zu students\n", relay.downstreamCount(), studentCount + 1);
    return 1;
  }
  for (auto& student : students) student->start();
  clients.run();

  const auto& engine = relay.engine();
  const HandOver throughEngine = [&engine](Bytes frame) { engine->ingestUpstreamVideo(std::move(frame)); };
  const auto stall = stalledStudent(relay, teacher, *students.back(), stallTime, throughEngine);
  students.pop_back();

  const auto links = relay.openLinks();
  if (links.size() != studentCount) {
    std::printf("expected %zu open links after the stall, found %zu\n", studentCount, links.size());
    return 1;
  }
  // What the engine itself does with a frame once it has decided who gets it.
  const HandOver bareLinks = [&links](Bytes frame) {
    auto wire = PeerConnection::packWireFrame(frame);
    const auto shared = makeSharedBytes(std::move(wire.wireData));
    for (const auto& link : links) link->sendPrepackedFrame(shared, wire.isKeyframe, wire.isH264);
  };

  FanOut fanOut{teacher, arrivals, clients, studentCount, bareLinks, throughEngine};
  const int turns = std::max(1, static_cast<int>(runTime / TeacherStream::keyframeInterval));
  Side bareCPU, engineCPU, bareLatency, engineLatency;
  const auto before = engine->statistics();
  compareCPU(fanOut, turns, bareCPU, engineCPU);
  compareLatency(fanOut, runTime, bareLatency, engineLatency);
  const auto after = engine->statistics();

  std::printf("1080p30 stream: %zu B keyframe every %d frames, %zu B inter frames, to %zu students\n",
              TeacherStream::keyframeSize, TeacherStream::framesPerKeyframe,
              TeacherStream::interFrameSize, studentCount);
  std::printf("frames arrived: CPU turns: bare links %zu of %zu, engine %zu of %zu; every other "
              "frame: bare links %zu of %zu, engine %zu of %zu (the engine saw %llu congestion "
              "reports and withheld %llu frames)\n",
              bareCPU.arrived, bareCPU.expected, engineCPU.arrived, engineCPU.expected,
              bareLatency.arrived, bareLatency.expected, engineLatency.arrived,
              engineLatency.expected,
              static_cast<unsigned long long>(after.congestedEvents - before.congestedEvents),
              static_cast<unsigned long long>(after.videoFramesWithheld - before.videoFramesWithheld));

  const double cpuRatio = engineCPU.cpuMillisPerMB() / bareCPU.cpuMillisPerMB();
  const bool cpuMet = cpuRatio <= 1 + maxCPUOverhead;
  std::printf("relay CPU per forwarded MB (%d turns of %.0f s each way): bare links %.3f ms, engine "
              "%.3f ms, ratio %.3f (target <= %.2f): %s\n",
              turns, std::chrono::duration<double>(TeacherStream::keyframeInterval).count(),
              bareCPU.cpuMillisPerMB(), engineCPU.cpuMillisPerMB(), cpuRatio, 1 + maxCPUOverhead,
              verdict(cpuMet));

  std::printf("hand-over to student (%lld s, every other frame each way): bare links p50 %.3f ms "
              "p99 %.3f ms, keyframes p50 %.3f ms; engine p50 %.3f ms p99 %.3f ms, keyframes p50 "
              "%.3f ms\n",
              static_cast<long long>(runTime.count()), bareLatency.latencyMillis(0.5),
              bareLatency.latencyMillis(0.99), bareLatency.keyframeLatencyMillis(0.5),
              engineLatency.latencyMillis(0.5), engineLatency.latencyMillis(0.99),
              engineLatency.keyframeLatencyMillis(0.5));
  const double added50 = engineLatency.latencyMillis(0.5) - bareLatency.latencyMillis(0.5);
  const double added99 = engineLatency.latencyMillis(0.99) - bareLatency.latencyMillis(0.99);
  const bool latencyMet = added99 < maxAddedP99Millis;
  std::printf("added latency per hop: p50 %+.3f ms, p99 %+.3f ms (target p99 < %.1f ms): %s\n",
              added50, added99, maxAddedP99Millis, verdict(latencyMet));

  const bool stallMet = stall.peak - stall.idle <= maxStallGrowthMB;
  const bool retainedMet = stall.afterGone - stall.idle <= maxRetainedMB;
  std::printf("resident memory, %zu students plus one that stops reading for %lld s: idle %.1f MB, "
              "streaming %.1f MB, peak %.1f MB (+%.1f, target <= +%.0f): %s\n",
              studentCount, static_cast<long long>(stallTime.count()), stall.idle, stall.streaming,
              stall.peak, stall.peak - stall.idle, maxStallGrowthMB, verdict(stallMet));
  std::printf("after the stalled link went (%s), still streaming: %.1f MB (+%.1f, target <= +%.0f): %s\n",
              stall.linkWentBeforeClose ? "the relay had already dropped it" : "closed by the student",
              stall.afterGone, stall.afterGone - stall.idle, maxRetainedMB, verdict(retainedMet));

  const bool met = cpuMet && latencyMet && stallMet && retainedMet;
  std::printf("%s\n", verdict(met));
  return met ? 0 : 1;
}

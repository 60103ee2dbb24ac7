#pragma once

// How the relay fan-out benchmark measures: resident memory, the relay's CPU time, the stream
// played at its own pace, and the two comparisons of the engine against the bare links.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "FanOutClient.h"
#include "TeacherStream.h"

namespace orvessa::bench {

using HandOver = std::function<void(Bytes)>;

// A run is over once every frame has arrived everywhere, or nothing has for this long.
inline constexpr std::chrono::milliseconds drainQuietTime{200};

inline double residentMB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Everything the process spent except the students' thread: the engine, the links, the pool
// they run on, the teacher side handing frames over, and the kernel's loopback work for them.
inline std::chrono::nanoseconds relayCPU(ClientThread& clients) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto total = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  return total - clients.cpuTime();
}

// Hands the stream over at its own pace for `duration`, calling `afterFrame` after each frame.
inline std::size_t stream(TeacherStream& teacher, std::chrono::nanoseconds duration,
                          const HandOver& handOver, const std::function<void()>& afterFrame = [] {}) {
  std::size_t frames = 0;
  auto due = SteadyClock::now();
  const auto end = due + duration;
  for (; due < end; due += TeacherStream::frameInterval) {
    std::this_thread::sleep_until(due);
    handOver(teacher.next());
    ++frames;
    afterFrame();
  }
  return frames;
}

// Until nothing has arrived for `drainQuietTime`, or `expected` arrivals are in.
inline void drain(const Arrivals& arrivals,
                  std::size_t expected = std::numeric_limits<std::size_t>::max()) {
  while (arrivals.count() < expected && SteadyClock::now() - arrivals.lastArrival() < drainQuietTime) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

// One side of a comparison, summed over its turns.
struct Side {
  double cpuSeconds = 0;
  std::uint64_t bytes = 0;
  std::size_t expected = 0;
  std::size_t arrived = 0;
  std::vector<double> latenciesMicros;
  std::vector<double> keyframeLatenciesMicros;

  double cpuMillisPerMB() const { return 1e3 * cpuSeconds / (static_cast<double>(bytes) / 1e6); }
  double latencyMillis(double fraction) const { return percentile(latenciesMicros, fraction) / 1e3; }
  double keyframeLatencyMillis(double fraction) const {
    return percentile(keyframeLatenciesMicros, fraction) / 1e3;
  }
  void add(const Arrivals::Sample& sample) {
    ++arrived;
    latenciesMicros.push_back(sample.latencyMicros);
    if (sample.isKeyframe) keyframeLatenciesMicros.push_back(sample.latencyMicros);
  }
};

// What the comparisons share: the stream, the students and the two ways to hand a frame over.
struct FanOut {
  TeacherStream& teacher;
  Arrivals& arrivals;
  ClientThread& clients;
  std::size_t students;
  HandOver bareLinks;
  HandOver throughEngine;
};

// One keyframe interval of the stream through `handOver`: its relay CPU time and what arrived.
inline void measureTurn(FanOut& fanOut, const HandOver& handOver, Side& side) {
  drain(fanOut.arrivals);  // frames of the turn before are not this turn's
  fanOut.teacher.restart();
  fanOut.arrivals.take();
  const auto cpuBefore = relayCPU(fanOut.clients);
  const auto frames = stream(fanOut.teacher, TeacherStream::keyframeInterval, handOver);
  drain(fanOut.arrivals, frames * fanOut.students);
  side.cpuSeconds += std::chrono::duration<double>(relayCPU(fanOut.clients) - cpuBefore).count();
  const auto received = fanOut.arrivals.take();
  side.bytes += received.bytes;
  side.expected += frames * fanOut.students;
  for (const auto& sample : received.samples) side.add(sample);
}

// CPU time: turns of one keyframe interval each way, in ABBA order, so a burst of other work on
// the machine lands on both sides alike; the first turn each way warms up and is not counted.
inline void compareCPU(FanOut& fanOut, int turns, Side& bare, Side& engine) {
  Side warmUp;
  measureTurn(fanOut, fanOut.bareLinks, warmUp);
  measureTurn(fanOut, fanOut.throughEngine, warmUp);
  for (int turn = 0; turn < turns; ++turn) {
    if (turn % 2 == 0) {
      measureTurn(fanOut, fanOut.bareLinks, bare);
      measureTurn(fanOut, fanOut.throughEngine, engine);
    } else {
      measureTurn(fanOut, fanOut.throughEngine, engine);
      measureTurn(fanOut, fanOut.bareLinks, bare);
    }
  }
}

// Latency: the two sides take every other frame of one stream (keyframes too: each interval
// starts on the other side), so a moment the machine gives to other work delays both alike.
// Turn by turn, one such moment in a turn outweighs the engine's microseconds.
inline void compareLatency(FanOut& fanOut, std::chrono::nanoseconds duration, Side& bare,
                           Side& engine) {
  drain(fanOut.arrivals);
  fanOut.teacher.restart();
  fanOut.arrivals.take();
  std::set<SteadyClock::time_point> throughEngineAt;
  std::size_t index = 0;
  const auto frames = stream(fanOut.teacher, duration, [&](Bytes frame) {
    const auto interval = index / TeacherStream::framesPerKeyframe;
    if ((index++ + interval) % 2 == 0) return fanOut.bareLinks(std::move(frame));
    throughEngineAt.insert(readHandOver(frame.data() + frame.size()));
    fanOut.throughEngine(std::move(frame));
  });
  drain(fanOut.arrivals, frames * fanOut.students);
  for (const auto& sample : fanOut.arrivals.take().samples) {
    (throughEngineAt.count(sample.handedOver) ? engine : bare).add(sample);
  }
  engine.expected += throughEngineAt.size() * fanOut.students;
  bare.expected += (frames - throughEngineAt.size()) * fanOut.students;
}

}  // namespace orvessa::bench

// Peak resident memory of a student that receives one hand-made keyframe declaring a huge
// picture (a megabyte on the wire, as a stranger on the network sends it), through the video
// pipeline and the real decoder, with the picture-size limit at its default and raised out of
// the way (what the student did before it had one). Each case runs in a child process of its
// own, measured with wait4, against a baseline child that builds the same pipeline and receives
// nothing.
//
// Target: with the default limit, the 16240×16240 and the 8192×8192 keyframe each cost less than
// 300 MB of peak memory, and no more than 1.5 × the baseline.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../../tests/playback/HandMadeH264.h"
#include "control/PreferenceKeys.h"
#include "playback/StudentVideoPipeline.h"
#include "runtime/ManualScheduler.h"
#include "support/MemoryPreferenceStore.h"

namespace {

struct Case {
  std::string label;
  std::uint32_t width = 0;  // 0: receive nothing
  std::uint32_t height = 0;
  std::string limit;       // empty: the default
};

// In the child: one pipeline, one keyframe, every task run.
[[noreturn]] void runCase(const Case& c) {
  orvessa::ManualScheduler scheduler;
  auto preferences = std::make_shared<orvessa::test::MemoryPreferenceStore>();
  if (!c.limit.empty()) preferences->writeText(orvessa::PreferenceKeys::maxPictureSize, c.limit);
  auto pipeline = orvessa::StudentVideoPipeline::create(scheduler, preferences);
  pipeline->init([] { return 1; }, [] { return std::nullopt; },
                 [](orvessa::VideoImageRef, std::uint64_t) {});
  pipeline->startUnicast();
  scheduler.runUntilIdle();
  if (c.width != 0) {
    pipeline->ingestFrame(orvessa::test::handMadeKeyframeRecord(c.width, c.height, 1 << 20), 0);
    scheduler.runUntilIdle();
  }
  const auto stats = pipeline->statistics();
  pipeline->stop();
  scheduler.runUntilIdle();
  std::_Exit(stats.framesRefusedOversize > 0 ? 10 : 0);
}

struct Outcome {
  double peakMB = 0;
  bool refused = false;
};

Outcome measure(const Case& c) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) runCase(c);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  return {static_cast<double>(usage.ru_maxrss) / 1024.0,
          WIFEXITED(status) && WEXITSTATUS(status) == 10};
}

}  // namespace

int main() {
  const std::vector<Case> cases = {
      {"baseline: nothing received", 0, 0, ""},
      {"16240x16240, default limit", 16240, 16240, ""},
      {"8192x8192, default limit", 8192, 8192, ""},
      {"1920x1088 noise, default limit", 1920, 1088, ""},
      {"16240x16240, no limit (before)", 16240, 16240, "32768x32768"},
      {"8192x8192, no limit (before)", 8192, 8192, "32768x32768"},
  };
  const Outcome baseline = measure(cases[0]);
  std::printf("%-34s %10s %8s %8s\n", "case", "peak MB", "x base", "refused");
  bool met = true;
  for (const auto& c : cases) {
    const Outcome outcome = c.width == 0 ? baseline : measure(c);
    const double ratio = outcome.peakMB / baseline.peakMB;
    std::printf("%-34s %10.1f %8.2f %8s\n", c.label.c_str(), outcome.peakMB, ratio,
                outcome.refused ? "yes" : "no");
    const bool targeted = c.limit.empty() && c.width >= 8192;
    if (targeted && (outcome.peakMB >= 300 || ratio > 1.5 || !outcome.refused)) met = false;
  }
  std::printf("default limit: < 300 MB and <= 1.5 x baseline: %s\n",
              met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}

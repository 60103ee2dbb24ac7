// The live stream's encoder at 1920x1080, 30 fps, on this machine: what `share` and
// `stream --live` do for every picture (encode with libx264 as the tool sets it up, make the
// frame record, wrap it for the link) measured two ways in one run.
//
// - Flat out: pictures one after another; CPU time per picture (the whole process: libx264's
//   slice threads included) and wall time per picture.
// - Paced at 30 fps as the tool paces: the time from a picture going in to its bytes being
//   ready for the link's send call, p50 and p99, and the rate reached.
//
// Each figure is given as a ratio of the real-time budget, one frame period (33.3 ms), measured
// here on the same clock. Two kinds of picture: a desktop (static text-like background, a window
// moving across it, a small region changing every frame, as a clock) and full motion (the whole
// picture scrolling, the encoder's worst case for a screen).
//
// Target: the wall time per picture and the median hand-over below 1 (the encoder keeps up; a
// keyframe of a busy 1080p picture may take longer than one period, shown apart as the keyframe
// maximum); the desktop's CPU ratio below 0.5 on two cores, which leaves the other half for
// capture, the links and the rest of the computer.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "net/PeerConnection.h"
#include "runtime/SystemClock.h"
#include "teacher/FrameRecordWriter.h"
#include "teacher/LibavcodecH264Encoder.h"
#include "teacher/Pacer.h"

namespace {

using namespace orvessa;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr double fps = 30;
constexpr int warmUpFrames = 15;
constexpr int measuredFrames = 150;

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// A picture generator with its own planes.
struct Scene {
  std::vector<std::uint8_t> y = std::vector<std::uint8_t>(width * height);
  std::vector<std::uint8_t> u = std::vector<std::uint8_t>(width * height / 4);
  std::vector<std::uint8_t> v = std::vector<std::uint8_t>(width * height / 4);
  std::vector<std::uint8_t> background = std::vector<std::uint8_t>(width * height);
  bool fullMotion = false;

  explicit Scene(bool fullMotion) : fullMotion(fullMotion) {
    // Rows of "text": short dark runs on a light background, every 18 pixels a line.
    std::uint32_t seed = 12345;
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        std::uint8_t value = static_cast<std::uint8_t>(200 + (col * 40) / width);
        if (row % 18 < 11 && col % 900 < 760) {
          seed = seed * 1664525u + 1013904223u;
          if ((seed >> 24) < 70) value = 40;
        }
        background[row * width + col] = value;
      }
    }
  }

  YuvPicture picture(int frame) {
    if (fullMotion) {
      // The whole desktop scrolls up by 4 rows a frame.
      const int shift = (frame * 4) % height;
      for (int row = 0; row < height; ++row) {
        std::copy_n(&background[((row + shift) % height) * width], width, &y[row * width]);
      }
    } else {
      std::copy(background.begin(), background.end(), y.begin());
      // A 480x320 window moving across, with a gradient inside.
      const int left = (frame * 8) % (width - 480);
      const int top = 200 + (frame * 3) % 300;
      for (int row = 0; row < 320; ++row) {
        for (int col = 0; col < 480; ++col) {
          y[(top + row) * width + left + col] = static_cast<std::uint8_t>(60 + (row + col) / 8);
        }
      }
      // A clock: a 200x40 region that changes every frame.
      for (int row = 0; row < 40; ++row) {
        for (int col = 0; col < 200; ++col) {
          y[(20 + row) * width + width - 220 + col] =
              static_cast<std::uint8_t>(((col / 20 + frame) % 2) ? 30 : 220);
        }
      }
    }
    std::fill(u.begin(), u.end(), 128);
    std::fill(v.begin(), v.end(), 128);
    YuvPicture p;
    p.width = width;
    p.height = height;
    p.planes = {y.data(), u.data(), v.data()};
    p.strides = {width, width / 2, width / 2};
    return p;
  }
};

struct Result {
  double cpuPerFrameMs = 0;
  double wallPerFrameMs = 0;
  double handoverP50Ms = 0;
  double handoverP99Ms = 0;
  double keyframeHandoverMaxMs = 0;
  double pacedFps = 0;
  double megabitsPerSecond = 0;
};

struct Encoded {
  std::size_t size = 0;
  bool isKeyframe = false;
};

// The tool's path for one picture: encode, make the record, wrap it for a link.
Encoded encodeOne(VideoEncoder& encoder, FrameRecordWriter& writer, const YuvPicture& picture) {
  auto unit = encoder.encode(picture, false);
  if (!unit) return {};
  auto record = writer.record(*unit);
  if (!record) return {};
  return {PeerConnection::packWireFrame(record->fzhv).wireData.size(), record->isKeyframe};
}

double megabitCap = 6;

Result measure(bool fullMotion) {
  LibavcodecH264Encoder::Settings settings;
  settings.maxMegabitsPerSecond = megabitCap;
  settings.width = width;
  settings.height = height;
  settings.fps = fps;
  std::string error;
  Scene scene(fullMotion);
  Result result;
  {
    auto encoder = LibavcodecH264Encoder::open(settings, error);
    if (!encoder) {
      std::fprintf(stderr, "cannot open the encoder: %s\n", error.c_str());
      std::exit(1);
    }
    FrameRecordWriter writer;
    for (int i = 0; i < warmUpFrames; ++i) encodeOne(*encoder, writer, scene.picture(i));
    // Making the picture is not the encoder's work: it is timed apart and left out.
    double makingSeconds = 0;
    const double cpuStart = processCpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    for (int i = 0; i < measuredFrames; ++i) {
      const auto madeStart = std::chrono::steady_clock::now();
      const auto picture = scene.picture(warmUpFrames + i);
      makingSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - madeStart).count();
      encodeOne(*encoder, writer, picture);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count() - makingSeconds;
    const double cpu = processCpuSeconds() - cpuStart - makingSeconds;
    result.cpuPerFrameMs = cpu * 1000 / measuredFrames;
    result.wallPerFrameMs = wall * 1000 / measuredFrames;
  }
  {
    auto encoder = LibavcodecH264Encoder::open(settings, error);
    FrameRecordWriter writer;
    Pacer pacer(SystemClock::shared(), fps);
    std::vector<double> handover;
    std::size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < measuredFrames + warmUpFrames; ++i) {
      std::this_thread::sleep_for(pacer.delayBefore(static_cast<std::uint64_t>(i)));
      const auto picture = scene.picture(i);
      const auto in = std::chrono::steady_clock::now();
      const Encoded encoded = encodeOne(*encoder, writer, picture);
      if (i >= warmUpFrames) {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - in).count();
        handover.push_back(ms);
        if (encoded.isKeyframe) result.keyframeHandoverMaxMs = std::max(result.keyframeHandoverMaxMs, ms);
        bytes += encoded.size;
      }
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(handover.begin(), handover.end());
    result.handoverP50Ms = handover[handover.size() / 2];
    result.handoverP99Ms = handover[std::min(handover.size() - 1, handover.size() * 99 / 100)];
    result.pacedFps = (measuredFrames + warmUpFrames) / elapsed;
    result.megabitsPerSecond = bytes * 8.0 * fps / measuredFrames / 1e6;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  // The bit-rate cap, in Mbit/s (default 6, the tool's default).
  if (argc > 1) megabitCap = std::atof(argv[1]);
  // The budget, measured on the clock the pacer uses: one frame period at 30 fps.
  Pacer budgetPacer(SystemClock::shared(), fps);
  const double budgetMs = std::chrono::duration<double, std::milli>(budgetPacer.period()).count();
  std::printf("live encoder, %dx%d at %.0f fps, cap %.1f Mbit/s, %u hardware threads; budget %.1f ms a frame\n",
              width, height, fps, megabitCap, std::thread::hardware_concurrency(), budgetMs);
  std::printf("%-12s %10s %10s %12s %12s %12s %9s %8s\n", "picture", "cpu/frame", "wall/frame",
              "handover p50", "handover p99", "keyframe max", "paced fps", "Mbit/s");
  bool keepsUp = true;
  for (const bool fullMotion : {false, true}) {
    const Result r = measure(fullMotion);
    std::printf("%-12s %7.1f ms %7.1f ms %9.1f ms %9.1f ms %9.1f ms %9.1f %8.2f\n",
                fullMotion ? "full motion" : "desktop", r.cpuPerFrameMs, r.wallPerFrameMs,
                r.handoverP50Ms, r.handoverP99Ms, r.keyframeHandoverMaxMs, r.pacedFps,
                r.megabitsPerSecond);
    std::printf("%-12s %9.2f x %9.2f x %11.2f x %11.2f x %11.2f x   (of the %.1f ms budget)\n",
                "  ratio", r.cpuPerFrameMs / budgetMs, r.wallPerFrameMs / budgetMs,
                r.handoverP50Ms / budgetMs, r.handoverP99Ms / budgetMs,
                r.keyframeHandoverMaxMs / budgetMs, budgetMs);
    // Keeping up is the average: a keyframe may take longer than one period (the next picture
    // then waits), as long as the pictures between keyframes make the time up.
    if (r.wallPerFrameMs >= budgetMs || r.handoverP50Ms >= budgetMs) keepsUp = false;
  }
  std::printf("%s\n", keepsUp ? "the encoder keeps up with 1080p30" : "the encoder falls behind 1080p30");
  return keepsUp ? 0 : 1;
}

// Decoding a 1920x1080 30 fps H.264 clip through the video pipeline (ingest of each frame record
// to the delivered picture, conversion for the layers included) against `ffmpeg -threads 1 -i
// clip -f null -` on the same clip in the same run. Both run as child processes of this program
// and read the clip from its file as they go, so their CPU time and peak resident memory are
// measured alike (wait4).
//
// Targets: the pipeline's CPU time per frame at most 1.15 x ffmpeg's plus the conversion; its
// peak resident memory at most 1.3 x ffmpeg's plus one converted picture; and resident memory
// flat over the 60-second clip (no growth from frame to frame after the first seconds).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../../tests/playback/H264TestClip.h"
#include "playback/StudentVideoPipeline.h"
#include "runtime/WorkerPool.h"

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int framesPerSecond = 30;
constexpr int clipSeconds = 60;
constexpr int frameCount = framesPerSecond * clipSeconds;
constexpr double cpuTarget = 1.15;
constexpr double memoryTarget = 1.3;
// Resident memory may move by this much after the warm-up without counting as growth.
constexpr long flatnessToleranceKiB = 2048;
constexpr int rssSampleEvery = 150;

struct ChildResult {
  bool ok = false;
  double cpuSeconds = 0;
  long peakKiB = 0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

ChildResult runChild(const std::vector<std::string>& arguments, const std::string& outputFile) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!outputFile.empty() && std::freopen(outputFile.c_str(), "w", stdout) == nullptr) _exit(126);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return ChildResult{WIFEXITED(status) && WEXITSTATUS(status) == 0,
                     seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The child that runs the pipeline: reads the clip in pieces, cuts it into frame records as the
// teacher sends them, and keeps at most two frames queued ahead of the decoder. Prints its
// figures for the parent.
int runPipeline(const std::string& clipPath) {
  auto pipeline = orvessa::StudentVideoPipeline::create(orvessa::WorkerPool::shared());
  std::mutex lock;
  std::condition_variable changed;
  std::uint64_t delivered = 0;
  orvessa::VideoImageRef shown;  // what a layer would hold
  pipeline->init([] { return std::uint64_t{1}; }, nullptr,
                 [&](orvessa::VideoImageRef image, std::uint64_t) {
                   std::lock_guard guard(lock);
                   shown = std::move(image);
                   ++delivered;
                   changed.notify_all();
                 });

  std::uint64_t ingested = 0;
  std::vector<long> rssSamples;
  auto ingest = [&](orvessa::test::H264TestFrame frame) {
    pipeline->ingestFrame(frame.record(), 0);
    ++ingested;
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return delivered + 2 >= ingested; });
    if (ingested % rssSampleEvery == 0) rssSamples.push_back(residentKiB());
  };

  orvessa::test::AnnexBAccessUnitReader reader;
  std::ifstream in(clipPath, std::ios::binary);
  std::vector<std::uint8_t> piece(64 * 1024);
  while (in) {
    in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0) reader.feed(piece.data(), got, ingest);
  }
  reader.feed(nullptr, 0, ingest);
  {
    std::unique_lock guard(lock);
    changed.wait_for(guard, std::chrono::seconds(30), [&] { return delivered >= ingested; });
  }

  const auto stats = pipeline->statistics();
  std::printf("frames %llu\n", static_cast<unsigned long long>(ingested));
  std::printf("delivered %llu\n", static_cast<unsigned long long>(delivered));
  std::printf("decodeErrors %llu\n", static_cast<unsigned long long>(stats.decodeErrors));
  std::printf("decodeSeconds %.6f\n", std::chrono::duration<double>(stats.decodeTime).count());
  std::printf("conversionSeconds %.6f\n",
              std::chrono::duration<double>(stats.conversionTime).count());
  std::printf("rss");
  for (long kib : rssSamples) std::printf(" %ld", kib);
  std::printf("\n");
  return delivered == ingested && ingested > 0 ? 0 : 1;
}

struct PipelineFigures {
  double frames = 0, delivered = 0, decodeErrors = 0, decodeSeconds = 0, conversionSeconds = 0;
  std::vector<long> rss;
};

PipelineFigures readFigures(const std::string& path) {
  PipelineFigures f;
  std::ifstream in(path);
  std::string key;
  while (in >> key) {
    if (key == "rss") {
      std::string line;
      std::getline(in, line);
      std::istringstream values(line);
      long kib = 0;
      while (values >> kib) f.rss.push_back(kib);
    } else if (key == "frames") {
      in >> f.frames;
    } else if (key == "delivered") {
      in >> f.delivered;
    } else if (key == "decodeErrors") {
      in >> f.decodeErrors;
    } else if (key == "decodeSeconds") {
      in >> f.decodeSeconds;
    } else if (key == "conversionSeconds") {
      in >> f.conversionSeconds;
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--pipeline-child") return runPipeline(argv[2]);

  const auto folder = std::filesystem::temp_directory_path() /
                      ("orvessa-bench-decode-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto clip = folder / "clip.h264";
  std::printf("encoding %d frames of %dx%d at %d fps with ffmpeg...\n", frameCount, width, height,
              framesPerSecond);
  std::fflush(stdout);
  orvessa::test::encodeWithFFmpeg(
      "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
          ":rate=" + std::to_string(framesPerSecond),
      frameCount, 2 * framesPerSecond, clip, "-preset veryfast");
  std::printf("clip: %.1f MB\n", static_cast<double>(std::filesystem::file_size(clip)) / 1e6);

  const ChildResult ffmpeg = runChild({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                                       "-threads", "1", "-i", clip.string(), "-f", "null", "-"},
                                      "");
  const std::string figuresPath = (folder / "pipeline.txt").string();
  const ChildResult pipeline =
      runChild({"/proc/self/exe", "--pipeline-child", clip.string()}, figuresPath);
  const PipelineFigures figures = readFigures(figuresPath);
  std::filesystem::remove_all(folder);
  if (!ffmpeg.ok || !pipeline.ok || figures.frames != frameCount) {
    std::printf("run failed (ffmpeg %s, pipeline %s, %.0f frames)\nTARGET MISSED\n",
                ffmpeg.ok ? "ok" : "failed", pipeline.ok ? "ok" : "failed", figures.frames);
    return 1;
  }

  const double n = figures.frames;
  const double ffmpegPerFrame = ffmpeg.cpuSeconds / n * 1e3;
  const double pipelinePerFrame = pipeline.cpuSeconds / n * 1e3;
  const double decodePerFrame = figures.decodeSeconds / n * 1e3;
  const double conversionPerFrame = figures.conversionSeconds / n * 1e3;
  const double cpuRatio = (pipelinePerFrame - conversionPerFrame) / ffmpegPerFrame;
  std::printf("frames: %.0f (delivered %.0f, decode errors %.0f)\n", n, figures.delivered,
              figures.decodeErrors);
  std::printf("ffmpeg -threads 1 -f null, CPU per frame:     %.3f ms\n", ffmpegPerFrame);
  std::printf("pipeline, CPU per frame (whole process):      %.3f ms\n", pipelinePerFrame);
  std::printf("  of which decoding (decode queue, CPU):      %.3f ms\n", decodePerFrame);
  std::printf("  of which conversion to BGRA (CPU):          %.3f ms\n", conversionPerFrame);
  std::printf("CPU ratio (pipeline - conversion) / ffmpeg:   %.3f (target <= %.2f)\n", cpuRatio,
              cpuTarget);

  const long pictureKiB = static_cast<long>(width) * height * 4 / 1024;
  const double memoryRatio =
      static_cast<double>(pipeline.peakKiB - pictureKiB) / static_cast<double>(ffmpeg.peakKiB);
  std::printf("peak resident: ffmpeg %ld KiB, pipeline %ld KiB, one picture %ld KiB\n",
              ffmpeg.peakKiB, pipeline.peakKiB, pictureKiB);
  std::printf("memory ratio (pipeline - picture) / ffmpeg:   %.3f (target <= %.2f)\n",
              memoryRatio, memoryTarget);

  // Flatness: from the first sample (after the decoder and converter have warmed up) to the end.
  long growth = 0;
  std::printf("resident every %d frames (KiB):", rssSampleEvery);
  for (long kib : figures.rss) std::printf(" %ld", kib);
  std::printf("\n");
  if (!figures.rss.empty()) {
    long highest = figures.rss.front();
    for (long kib : figures.rss) highest = std::max(highest, kib);
    growth = highest - figures.rss.front();
  }
  std::printf("growth after warm-up: %ld KiB (tolerance %ld KiB)\n", growth, flatnessToleranceKiB);

  const bool met = cpuRatio <= cpuTarget && memoryRatio <= memoryTarget &&
                   growth <= flatnessToleranceKiB && figures.decodeErrors == 0;
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}

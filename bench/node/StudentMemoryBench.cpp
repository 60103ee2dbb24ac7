// Resident memory of the real headless student: idle (target under 50 MB), and over a 1080p30
// stream received on its teacher link (target: the last minute's peak within 10 % of the first
// minute's). Usage: bench_StudentMemoryBench [STREAM_SECONDS] (default 300).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "StudentProcess.h"
#include "TeacherLink.h"
#include "playback/H264TestClip.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using namespace orvessa;
using namespace orvessa::test;

// Starts one student with no classroom arguments, takes its idle memory after three quiet seconds,
// then streams the clip over the teacher link and compares the memory peaks of the first and last
// minute.
int main(int argc, char** argv) {
  // Any value under 60 is raised to 60, so both one-minute windows exist; at exactly 60 they cover
  // the same samples.
  const int streamSeconds = argc > 1 ? std::max(60, std::atoi(argv[1])) : 300;
  TempDir home;
  std::printf("making a 1080p30 clip with ffmpeg...\n");
  const auto clip = makeH264TestClip("testsrc2=size=1920x1080:rate=30", 300, 60, home / "clip.h264",
                                     "-preset ultrafast -tune zerolatency");
  StudentProcess student(home.path(), {});
  if (!student.waitForLine("正在監聽")) {
    std::printf("the student did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(3s);
  const double idleMB = student.residentKilobytes() / 1024.0;

  TeacherLink link(student.port());
  link.waitFor(CommandType::hello);
  link.send(CommandMessage(CommandType::streamStart, "bench", "Bench"));
  const auto start = std::chrono::steady_clock::now();
  const auto frameInterval = std::chrono::microseconds(33333);
  double firstMinutePeak = 0;
  double lastMinutePeak = 0;
  std::size_t frame = 0;
  // Each deadline is the previous one plus 33333 µs, counted from start rather than from waking,
  // so a slow send does not push later frames back; the clip repeats through frame % clip.size().
  for (auto next = start;; next += frameInterval, ++frame) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (elapsed >= streamSeconds) break;
    link.link().sendFrame(clip[frame % clip.size()].record());
    // Every 30th frame, about once a second at 30 frames a second.
    if (frame % 30 == 0) {
      const double residentMB = student.residentKilobytes() / 1024.0;
      if (elapsed < 60) firstMinutePeak = std::max(firstMinutePeak, residentMB);
      if (elapsed >= streamSeconds - 60) lastMinutePeak = std::max(lastMinutePeak, residentMB);
    }
    std::this_thread::sleep_until(next + frameInterval);
  }
  link.send(CommandMessage(CommandType::streamStop, "bench", "Bench"));
  // For example, peaks of 80 MB and 86 MB give 86 / 80 - 1 = 0.075, printed as 7.5 %, within the
  // 10 % target.
  const double growth = lastMinutePeak / firstMinutePeak - 1;
  std::printf("idle resident memory: %.1f MB (target < 50)\n", idleMB);
  std::printf("1080p30 for %d s: first-minute peak %.1f MB, last-minute peak %.1f MB, "
              "growth %.1f %% (target <= 10)\n",
              streamSeconds, firstMinutePeak, lastMinutePeak, growth * 100);
  // Both targets must hold for the exit code to be 0.
  const bool met = idleMB < 50 && growth <= 0.10;
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}

// Caller-side cost of DiagLog::log while every file write takes 1 ms, against writing the same
// lines synchronously through the same slowed writer in the same run.
// Target: the caller's median cost is at most 1/100 of the synchronous one, and no line is lost.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control/DiagLog.h"
#include "control/DiagLogFile.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int lineCount = 400;

void slowWrite() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

double medianNanos(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

std::size_t countLines(const std::filesystem::path& path) {
  std::ifstream file(path);
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), '\n'));
}

std::string lineText(int i) {
  return "收到鎖定指令 benchmark line " + std::to_string(i) + " from 192.168.0.10:4477";
}

}  // namespace

int main() {
  const auto folder = std::filesystem::temp_directory_path() / "orvessa-bench-diaglog";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);

  // Baseline: the same formatting and the same slowed writer, on the caller's thread.
  orvessa::DiagLogFile synchronousFile(folder / "synchronous.log");
  synchronousFile.setBeforeWriteHook(slowWrite);
  std::vector<double> synchronous;
  for (int i = 0; i < lineCount; ++i) {
    const auto start = Clock::now();
    synchronousFile.writeLine(orvessa::DiagLog::formatLine(
        "bench", std::chrono::system_clock::now(), lineText(i)));
    synchronous.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }

  const auto asyncPath = folder / "Orvessa-diag.log";
  orvessa::DiagLog::redirectForTesting(asyncPath);
  orvessa::DiagLog::setBeforeWriteHookForTesting(slowWrite);
  std::vector<double> queued;
  for (int i = 0; i < lineCount; ++i) {
    const auto start = Clock::now();
    orvessa::DiagLog::log(lineText(i));
    queued.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  orvessa::DiagLog::flush();
  orvessa::DiagLog::setBeforeWriteHookForTesting({});

  const double synchronousMedian = medianNanos(synchronous);
  const double queuedMedian = medianNanos(queued);
  const double ratio = queuedMedian / synchronousMedian;
  const std::size_t written = countLines(asyncPath);
  std::printf("lines: %d\n", lineCount);
  std::printf("synchronous write, median per line: %.0f ns\n", synchronousMedian);
  std::printf("DiagLog::log caller cost, median per line: %.0f ns\n", queuedMedian);
  std::printf("ratio (caller / synchronous): %.5f (target <= 0.01)\n", ratio);
  std::printf("lines written by the queue: %zu of %d\n", written, lineCount);
  std::filesystem::remove_all(folder);
  const bool met = ratio <= 0.01 && written == static_cast<std::size_t>(lineCount);
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}

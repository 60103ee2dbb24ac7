#include "control/DiagLog.h"

#include <errno.h>

#include <cstdio>
#include <ctime>
#include <future>
#include <memory>

#include "control/AppPaths.h"
#include "control/DiagLogFile.h"
#include "runtime/SystemClock.h"
#include "runtime/WorkerPool.h"

namespace orvessa {
namespace {

struct DiagLogState {
  std::shared_ptr<SerialQueue> queue = WorkerPool::shared().makeQueue(DiagLog::queueLabel);
  std::string processName = program_invocation_short_name;
  std::unique_ptr<DiagLogFile> file = std::make_unique<DiagLogFile>(AppPaths::diagLogFile());
};

// Created on first use and never destroyed, so that lines logged during exit still have a home.
DiagLogState& state() {
  static DiagLogState* shared = new DiagLogState();
  return *shared;
}

}  // namespace

void DiagLog::log(std::string_view message) {
  const auto now = SystemClock::shared().wallNow();
  auto& shared = state();
  shared.queue->post([now, message = std::string(message)] {
    auto& shared = state();
    shared.file->writeLine(formatLine(shared.processName, now, message));
  });
}

namespace {

// Runs `work` on the log's queue, after every line posted before, and returns once it has run.
// The promise is shared with the task, not left on this stack: the writer may still be inside
// `set_value` when the waiter has already returned.
void runOnLogQueueAndWait(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  state().queue->post([done, work = std::move(work)] {
    if (work) work();
    done->set_value();
  });
  finished.wait();
}

}  // namespace

void DiagLog::flush() {
  if (state().queue->isCurrent()) return;
  runOnLogQueueAndWait(nullptr);
}

std::filesystem::path DiagLog::logPath() {
  flush();
  return state().file->logPath();
}

std::filesystem::path DiagLog::rotatedLogPath() {
  flush();
  return state().file->rotatedLogPath();
}

std::string DiagLog::timestamp(Clock::WallTime time) {
  using namespace std::chrono;
  const auto sinceEpoch = duration_cast<milliseconds>(time.time_since_epoch());
  auto wholeSeconds = duration_cast<seconds>(sinceEpoch);
  auto millis = sinceEpoch - wholeSeconds;
  if (millis.count() < 0) {  // before 1970: keep the fraction positive
    wholeSeconds -= seconds(1);
    millis += seconds(1);
  }
  const std::time_t seconds = wholeSeconds.count();
  std::tm local{};
  localtime_r(&seconds, &local);

  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char offset[24] = "Z";
  if (local.tm_gmtoff != 0) {
    const long minutes = std::labs(local.tm_gmtoff) / 60;
    std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", local.tm_gmtoff < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
  }
  char line[64];
  std::snprintf(line, sizeof line, "%s.%03d%s", date, static_cast<int>(millis.count()), offset);
  return line;
}

std::string DiagLog::formatLine(std::string_view processName, Clock::WallTime time,
                                std::string_view message) {
  std::string line;
  line.reserve(processName.size() + message.size() + 40);
  line.append("[").append(processName).append("] [").append(timestamp(time)).append("] ");
  line.append(message).append("\n");
  return line;
}

void DiagLog::redirectForTesting(const std::filesystem::path& logPath) { useFile(logPath); }

void DiagLog::useFile(const std::filesystem::path& logPath) {
  runOnLogQueueAndWait([logPath] { state().file = std::make_unique<DiagLogFile>(logPath); });
}

void DiagLog::setBeforeWriteHookForTesting(std::function<void()> hook) {
  runOnLogQueueAndWait(
      [hook = std::move(hook)]() mutable { state().file->setBeforeWriteHook(std::move(hook)); });
}

}  // namespace orvessa

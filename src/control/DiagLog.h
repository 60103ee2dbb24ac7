#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/Clock.h"

namespace orvessa {

// The diagnostic log file: one line per call, from any thread, written in call order on the
// serial queue "orvessa.diaglog.io". Callers never wait for the disk and never see an error.
class DiagLog {
 public:
  static constexpr const char* queueLabel = "orvessa.diaglog.io";

  // Takes the time now and queues the line "[{processName}] [{timestamp}] {message}".
  static void log(std::string_view message);
  // Waits until every line logged before this call has been handed to the file.
  static void flush();

  // Writes to `logPath` from now on (earlier lines are flushed first). The student keeps the
  // default file; another program on the same account, such as the teacher tool, names its own
  // before its first line, so the student's log holds the student's lines only.
  static void useFile(const std::filesystem::path& logPath);

  static std::filesystem::path logPath();
  static std::filesystem::path rotatedLogPath();

  // "2026-03-02T09:15:04.123+08:00" in the computer's time zone, "Z" when the offset is zero.
  static std::string timestamp(Clock::WallTime time);
  static std::string formatLine(std::string_view processName, Clock::WallTime time,
                                std::string_view message);

  // Tests and benchmarks: write to another file from now on, as `useFile` does, and slow every
  // file write down.
  static void redirectForTesting(const std::filesystem::path& logPath);
  static void setBeforeWriteHookForTesting(std::function<void()> hook);

  DiagLog() = delete;
};

}  // namespace orvessa

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace orvessa {

// The file half of the diagnostic log: appends lines to the log file through a cached handle and
// rotates it by size. Used only from the log queue. Every file-system error is swallowed: a line
// that cannot be written is lost, and the next line tries again from scratch.
class DiagLogFile {
 public:
  static constexpr std::uint64_t rotationSize = 5'242'880;  // 5 MiB, checked before each line

  explicit DiagLogFile(std::filesystem::path logPath);
  ~DiagLogFile();
  DiagLogFile(const DiagLogFile&) = delete;
  DiagLogFile& operator=(const DiagLogFile&) = delete;

  void writeLine(std::string_view bytes);
  // Closes the cached handle; the next line reopens the file.
  void closeHandle();

  const std::filesystem::path& logPath() const { return logPath_; }
  const std::filesystem::path& rotatedLogPath() const { return rotatedLogPath_; }

  // Runs before every write to the file; benchmarks use it to make the disk slow.
  void setBeforeWriteHook(std::function<void()> hook) { beforeWrite_ = std::move(hook); }

 private:
  bool append(int fd, std::string_view bytes);
  void rotate();
  void createWith(std::string_view bytes);

  std::filesystem::path logPath_;
  std::filesystem::path rotatedLogPath_;
  int cachedHandle_ = -1;
  std::function<void()> beforeWrite_;
};

}  // namespace orvessa

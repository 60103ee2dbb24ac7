#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvessa::test {

// The real orvessa-student binary, run headless as a child process with its own HOME and XDG
// folders and a free port; its standard output (the on-screen log) is collected line by line.
// It sees no bus of the machine, and its backlight folder is `backlightFolder(home)`: empty
// unless the test puts a fake device there, never the machine's real backlight.
class StudentProcess {
 public:
  // `home` holds the student's files; the same folder can be given to a later process.
  StudentProcess(const std::filesystem::path& home, std::vector<std::string> arguments);
  ~StudentProcess();

  std::uint16_t port() const { return port_; }
  // Waits for a line of standard output containing `text`.
  bool waitForLine(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t countLines(const std::string& text) const;
  std::vector<std::string> lines() const;
  // The diagnostic log file's contents so far.
  std::string diagnosticLog() const;
  void kill(int signal);
  // Resident memory of the process now, from /proc (0 when it is gone).
  std::size_t residentKilobytes() const;
  // The exit status, or -1 when the process did not end in time.
  int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  static std::uint16_t freePort();
  static std::filesystem::path backlightFolder(const std::filesystem::path& home) {
    return home / "backlight";
  }

 private:
  std::filesystem::path home_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int output_ = -1;
  std::thread reader_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace orvessa::test

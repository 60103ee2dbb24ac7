/*
 * Starts the orvessa-student binary as a child process and gathers its combined standard output
 * and error as text lines. The constructor picks a port, forks, and starts a reader thread that
 * appends each complete line to lines_ under lock_ and wakes changed_. waitForLine, countLines and
 * lines read that list under the same lock. waitForExit reaps the child and sets pid_ to -1, so
 * the destructor and kill then skip signalling. The destructor kills and reaps the child before
 * joining the reader, which only ends once the pipe reaches end of file.
 */
#include "StudentProcess.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvessa::test {

// sin_port stays 0 from the value-initialised address, so bind takes an ephemeral port from the
// kernel; getsockname reads back which one, and the socket is closed so the student can bind it.
std::uint16_t StudentProcess::freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The port is chosen before the fork so port() is known to the test even before the student prints
// that it is listening.
StudentProcess::StudentProcess(const std::filesystem::path& home,
                               std::vector<std::string> arguments)
    : home_(home), port_(freePort()) {
  const std::string binary = std::string(ORVESSA_BINARY_DIR) + "/apps/orvessa-student";
  std::vector<std::string> argv = {binary, "--headless", "--port", std::to_string(port_)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());

  // Created before the fork, so the folder exists in both processes before the student looks for
  // it.
  std::filesystem::create_directories(backlightFolder(home));
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  // Both stdout and stderr go to the same pipe, so warnings on stderr also become lines for
  // waitForLine.
  if (pid_ == 0) {
    ::dup2(pipeEnds[1], STDOUT_FILENO);
    ::dup2(pipeEnds[1], STDERR_FILENO);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    // No bus of the real machine: system actions find nothing to talk to.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orvessa-test-bus", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvessa-test-bus", 1);
    // Brightness commands reach only the test's own backlight folder.
    ::setenv("ORVESSA_BACKLIGHT_DIR", backlightFolder(home).c_str(), 1);
    std::vector<char*> raw;
    for (auto& argument : argv) raw.push_back(argument.data());
    raw.push_back(nullptr);
    ::execv(binary.c_str(), raw.data());
    ::_exit(127);
  }
  ::close(pipeEnds[1]);
  output_ = pipeEnds[0];
  // Bytes wait in pending until a newline arrives: reading "ab\ncd" stores "ab" and keeps "cd".
  // Text still pending at end of file is dropped.
  reader_ = std::thread([this] {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::read(output_, buffer, sizeof buffer);
      if (count <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(count));
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::lock_guard guard(lock_);
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
        changed_.notify_all();
      }
    }
    std::lock_guard guard(lock_);
    ended_ = true;
    changed_.notify_all();
  });
}

// Killing and reaping first makes the pipe reach end of file; joining the reader before that would
// block while the child runs.
StudentProcess::~StudentProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (output_ >= 0) ::close(output_);
}

// The predicate scans every stored line, including ones matched by earlier calls, so a line
// printed long ago still satisfies it. The call returns false only on timeout.
bool StudentProcess::waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  });
}

// Counts matching lines, not occurrences: three lines that each contain the text give 3.
std::size_t StudentProcess::countLines(const std::string& text) const {
  std::lock_guard guard(lock_);
  return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](auto& line) {
    return line.find(text) != std::string::npos;
  }));
}

std::vector<std::string> StudentProcess::lines() const {
  std::lock_guard guard(lock_);
  return lines_;
}

std::string StudentProcess::diagnosticLog() const {
  std::ifstream file(home_ / "state" / "orvessa" / "Orvessa-diag.log");
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// For "VmRSS:    12345 kB", stoul skips the spaces and stops at " kB", giving 12345. When the
// status file cannot be opened, for example after waitForExit has set pid_ to -1, no line is read
// and the result is 0.
std::size_t StudentProcess::residentKilobytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

void StudentProcess::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

// Polls every 10 ms with WNOHANG. A signal death maps to 128 plus its number, so SIGTERM (15)
// gives 143.
int StudentProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace orvessa::test

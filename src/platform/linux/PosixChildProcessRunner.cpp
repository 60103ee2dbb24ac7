#include "platform/linux/PosixChildProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "control/DiagLog.h"

extern char** environ;

namespace orvessa {
namespace {

// Enough of the tool's complaint to say why it failed, without letting a chatty tool grow memory.
constexpr std::size_t maxErrorOutput = 4096;

std::string describeErrno(int error) { return std::system_category().message(error); }

std::vector<char*> argumentPointers(const std::vector<std::string>& arguments) {
  std::vector<char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// File actions and attributes shared by both ways of starting: the child gets /dev/null as
// standard input, default signal handling (we ignore SIGPIPE, a launched program must not
// inherit that) and an empty signal mask.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    flags_ = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void redirect(int target, int source) { posix_spawn_file_actions_adddup2(&actions_, source, target); }
  void redirectToNull(int target) {
    posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
  }
  void changeDirectory(const std::filesystem::path& folder) {
    posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str());
  }
  void newSession() { flags_ |= POSIX_SPAWN_SETSID; }

  // Returns the child's id, or the error that kept it from starting.
  int spawn(const std::vector<std::string>& arguments, pid_t& child) {
    // Descriptors the caller did not mark close-on-exec must not reach the child either.
    posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    posix_spawnattr_setflags(&attributes_, static_cast<short>(flags_));
    auto pointers = argumentPointers(arguments);
    return posix_spawnp(&child, pointers[0], &actions_, &attributes_, pointers.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  int flags_ = 0;
};

std::string lastLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  const auto cut = text.rfind('\n');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

// Reads the exit status of `child` if it has ended. Only we wait for our own children, so the
// id cannot have been reused while the child was not yet collected.
bool collectIfEnded(pid_t child) {
  int status = 0;
  pid_t result;
  do {
    result = waitpid(child, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  // ECHILD: nothing left to collect.
  return result != 0;
}

// Checks on `child` every poll interval until it has ended. The task runs only while the loop
// runs, so the loop outlives every use of it here.
void pollUntilEnded(MainLoop* loop, pid_t child) {
  loop->postAfter(PosixChildProcessRunner::pollInterval, [loop, child] {
    if (!collectIfEnded(child)) pollUntilEnded(loop, child);
  });
}

}  // namespace

PosixChildProcessRunner::PosixChildProcessRunner(std::shared_ptr<MainLoop> mainLoop)
    : mainLoop_(std::move(mainLoop)) {}

std::optional<std::string> PosixChildProcessRunner::runToEnd(
    const std::vector<std::string>& arguments) {
  return run(arguments, nullptr, 0);
}

std::optional<std::string> PosixChildProcessRunner::runForOutput(
    const std::vector<std::string>& arguments, std::string& output, std::size_t maxOutput) {
  output.clear();
  return run(arguments, &output, maxOutput);
}

std::optional<std::string> PosixChildProcessRunner::run(const std::vector<std::string>& arguments,
                                                        std::string* output,
                                                        std::size_t maxOutput) {
  if (arguments.empty()) return "no program given";
  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return describeErrno(errno);
  int outputPipe[2] = {-1, -1};
  if (output && pipe2(outputPipe, O_CLOEXEC) != 0) {
    const int error = errno;
    close(errorPipe[0]);
    close(errorPipe[1]);
    return describeErrno(error);
  }

  SpawnSetup setup;
  if (output) {
    setup.redirect(STDOUT_FILENO, outputPipe[1]);
  } else {
    setup.redirectToNull(STDOUT_FILENO);
  }
  setup.redirect(STDERR_FILENO, errorPipe[1]);
  pid_t child = -1;
  const int spawnError = setup.spawn(arguments, child);
  close(errorPipe[1]);
  if (output) close(outputPipe[1]);
  if (spawnError != 0) {
    close(errorPipe[0]);
    if (output) close(outputPipe[0]);
    return describeErrno(spawnError);
  }

  // Both pipes are read as the child writes, so a child filling one never waits on the other.
  std::string errorOutput;
  bool outputTooLong = false;
  pollfd ends[2] = {{errorPipe[0], POLLIN, 0}, {output ? outputPipe[0] : -1, POLLIN, 0}};
  char buffer[4096];
  while (ends[0].fd >= 0 || ends[1].fd >= 0) {
    if (poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (auto& end : ends) {
      if (end.fd < 0 || end.revents == 0) continue;
      const ssize_t count = read(end.fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        close(end.fd);
        end.fd = -1;
        continue;
      }
      if (&end == &ends[0]) {
        errorOutput.append(buffer, static_cast<std::size_t>(count));
        if (errorOutput.size() > maxErrorOutput) {
          errorOutput.erase(0, errorOutput.size() - maxErrorOutput);
        }
      } else if (output->size() + static_cast<std::size_t>(count) > maxOutput) {
        outputTooLong = true;  // read on to the end, so the child is not stopped by a full pipe
      } else {
        output->append(buffer, static_cast<std::size_t>(count));
      }
    }
  }
  for (const auto& end : ends) {
    if (end.fd >= 0) close(end.fd);
  }

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return describeErrno(errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) {
      if (!outputTooLong) return std::nullopt;
      output->clear();
      return "wrote more than " + std::to_string(maxOutput) + " bytes";
    }
    std::string description = "exit status " + std::to_string(WEXITSTATUS(status));
    if (auto line = lastLine(errorOutput); !line.empty()) description += ": " + line;
    return description;
  }
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended abnormally";
}

std::optional<std::string> PosixChildProcessRunner::startDetached(
    const std::vector<std::string>& arguments, const std::filesystem::path& workingDirectory) {
  if (arguments.empty()) return "no program given";
  SpawnSetup setup;
  // A launched application lives on its own: its own session (our terminal's signals do not
  // reach it) and its output kept out of ours (headless mode prints the on-screen log).
  setup.newSession();
  setup.redirectToNull(STDOUT_FILENO);
  setup.redirectToNull(STDERR_FILENO);
  if (!workingDirectory.empty()) setup.changeDirectory(workingDirectory);
  pid_t child = -1;
  if (const int spawnError = setup.spawn(arguments, child); spawnError != 0) {
    return describeErrno(spawnError);
  }
  collectWhenEnded(child);
  return std::nullopt;
}

void PosixChildProcessRunner::collectWhenEnded(pid_t child) {
  // Through syscall(): glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  const std::error_code watchError =
      pidfd < 0 ? std::error_code(errno, std::system_category())
                : mainLoop_->whenReadable(pidfd, [child] { collectIfEnded(child); });
  if (!watchError) return;
  // The program runs all the same: only the way we learn of its end changes.
  DiagLog::log("Launched program (pid " + std::to_string(child) +
               ") cannot be watched for its end (" + watchError.message() +
               "); checking on it every " + std::to_string(pollInterval.count()) +
               " ms instead");
  pollUntilEnded(mainLoop_.get(), child);
}

}  // namespace orvessa

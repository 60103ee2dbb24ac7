/*
 * Starts programs with posix_spawnp, always with standard input from /dev/null. A ChildProcess
 * leaves its program running with standard output and error appended to one file, and keeps the
 * pid so stop and isRunning can reap it. runTool runs a program to its end, reads its whole output
 * through a pipe, and only then waits for its exit status.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace orvessa::test {
namespace {

// The pointers point into the strings' own buffers, so `arguments` must outlive the result; the
// closing null ends the list as spawn requires.
std::vector<char*> argv(std::vector<std::string>& arguments) {
  std::vector<char*> result;
  for (auto& argument : arguments) result.push_back(argument.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> arguments, std::string outputFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // File actions run in order, so standard error becomes a second descriptor on the file opened
  // just above.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  auto args = argv(arguments);
  const int error = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + arguments[0]);
}

ChildProcess::~ChildProcess() { stop(); }

void ChildProcess::stop() {
  // pid_ is -1 after a stop or once isRunning saw the exit, so a second stop, such as the
  // destructor's, does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool ChildProcess::isRunning() {
  if (pid_ <= 0) return false;
  int status = 0;
  // WNOHANG gives 0 while the child runs and its pid once it has ended; that wait has already
  // reaped it, so pid_ is dropped.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

ToolResult runTool(const std::vector<std::string>& arguments, bool withErrorOutput) {
  int pipe[2];
  // O_CLOEXEC keeps both ends out of the program; the dup2 actions below hand it copies as
  // standard output (and error), which do not carry the flag.
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  if (withErrorOutput) {
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // argv points mutably into the strings it is given, and `arguments` is const.
  auto copy = arguments;
  auto args = argv(copy);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (error != 0) {
    ::close(pipe[0]);
    throw std::runtime_error("cannot run " + arguments[0]);
  }
  // read sees end of file only once every copy of the write end is closed: the parent's above, the
  // program's normally when it exits. Reading before waitpid keeps a program with more output than
  // the pipe holds from blocking.
  ToolResult result;
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(pipe[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, count);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Example: exit(3) gives 3; a program killed by a signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace orvessa::test

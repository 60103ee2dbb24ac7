/*
 * Starts Xvfb as a child process and learns the display it picked by reading the number Xvfb
 * writes on a pipe. `start()` makes the pipe, forks, and in the child puts the write end on
 * descriptor 3 (the one named after -displayfd), silences output and execs. The parent closes its
 * copy of the write end and reads until a newline. Failure reasons go into one function-local
 * static string, so `whyNot()` reports only the latest failure.
 */
#include "x11/PrivateXServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orvessa::test {
namespace {

// Applies to each wait for one more byte, not to the read as a whole.
constexpr int startTimeoutMs = 10000;

std::string& failure() {
  static std::string reason;
  return reason;
}

// What Xvfb writes on the descriptor once it listens: the display number and a newline.
std::optional<std::string> readDisplayNumber(int descriptor) {
  std::string number;
  pollfd watched{descriptor, POLLIN, 0};
  // Stops on timeout, poll error or end of file; end of file comes once Xvfb exits, because the
  // parent no longer holds the write end.
  while (::poll(&watched, 1, startTimeoutMs) > 0) {
    char c = 0;
    if (::read(descriptor, &c, 1) != 1) break;
    // Example: bytes "5\n" give "5".
    if (c == '\n') return number;
    number += c;
  }
  return std::nullopt;
}

}  // namespace

const std::string& PrivateXServer::whyNot() { return failure(); }

std::optional<PrivateXServer> PrivateXServer::start() {
  int pipe[2];
  // Close-on-exec keeps both ends out of Xvfb except the copy the child deliberately places on
  // descriptor 3.
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    failure() = "no pipe for Xvfb's display number";
    return std::nullopt;
  }
  // Built before the fork: the child only execs.
  const std::string displayDescriptor = "3";
  std::vector<std::string> arguments{"Xvfb",    "-displayfd", displayDescriptor, "-screen",
                                     "0",       "1280x800x24", "-nolisten",      "tcp",
                                     "-noreset"};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Taken before the fork so the child can tell whether the parent died before the death signal
  // was set up.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl would never trigger the signal; a changed parent id shows
    // it, and the child quits.
    if (::getppid() != parent) ::_exit(1);
    // The descriptor Xvfb is told about, open across exec.
    if (pipe[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(pipe[1], 3);
    }
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe[1]);
  // The parent drops its write end whether or not the fork worked; keeping it would stop end of
  // file from ever arriving.
  if (pid < 0) {
    ::close(pipe[0]);
    failure() = "cannot fork for Xvfb";
    return std::nullopt;
  }
  const std::optional<std::string> number = readDisplayNumber(pipe[0]);
  ::close(pipe[0]);
  if (!number || number->empty()) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 127 is the child's own exit after execvp fails, so it is read as a missing Xvfb; anything
    // else is reported as a timeout.
    failure() = WIFEXITED(status) && WEXITSTATUS(status) == 127
                    ? "Xvfb is not installed (package xvfb)"
                    : "Xvfb did not start within 10 seconds";
    return std::nullopt;
  }
  // Example: "5" becomes ":5".
  return PrivateXServer(":" + *number);
}

}  // namespace orvessa::test

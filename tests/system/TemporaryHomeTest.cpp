// The test main's promise that the wipe tests rely on: without a temporary home, no test runs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

struct Run {
  int status = -1;
  std::string errorOutput;
};

// This very test program, run with `temporaryFolder` as TMPDIR and a filter that selects no test,
// so that even a main that ran on without its temporary home could touch nothing.
Run runThisProgramWithTemporaryFolder(const char* temporaryFolder) {
  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(errorPipe[1], STDERR_FILENO);
    ::setenv("TMPDIR", temporaryFolder, 1);
    const char* arguments[] = {"test_system", "--gtest_filter=NoTestHasThisName", nullptr};
    ::execv("/proc/self/exe", const_cast<char**>(arguments));
    ::_exit(127);
  }
  ::close(errorPipe[1]);
  Run run;
  char buffer[1024];
  for (ssize_t count; (count = ::read(errorPipe[0], buffer, sizeof buffer)) > 0;) {
    run.errorOutput.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(errorPipe[0]);
  ::waitpid(child, &run.status, 0);
  return run;
}

TEST(TemporaryHomeTest, WithoutATemporaryHomeNoTestRunsAndTheReasonIsGiven) {
  // procfs takes no new folder, even from root.
  const auto run = runThisProgramWithTemporaryFolder("/proc");
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_NE(WEXITSTATUS(run.status), 0);
  EXPECT_NE(run.errorOutput.find("cannot make a temporary home folder in /proc ("),
            std::string::npos)
      << run.errorOutput;
  EXPECT_NE(run.errorOutput.find("no test runs without one, so that none can touch the real HOME"),
            std::string::npos);
}

}  // namespace

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/PosixChildProcessRunner.h"
#include "support/TempDir.h"

namespace {

using orvessa::PosixChildProcessRunner;

TEST(PosixChildProcessRunnerTest, ReportsHowAProgramEnded) {
  PosixChildProcessRunner runner;
  EXPECT_EQ(runner.runToEnd({"true"}), std::nullopt);
  EXPECT_EQ(runner.runToEnd({"sh", "-c", "echo first >&2; echo 'Access denied' >&2; exit 3"}),
            "exit status 3: Access denied");
  EXPECT_EQ(runner.runToEnd({"false"}), "exit status 1");
  EXPECT_EQ(runner.runToEnd({"sh", "-c", "kill -TERM $$"}), "killed by signal 15");
  EXPECT_EQ(runner.runToEnd({"orvessa-no-such-program"}), "No such file or directory");
}

TEST(PosixChildProcessRunnerTest, PassesEachArgumentAsItIsWithoutAShell) {
  orvessa::test::TempDir folder;
  const auto target = folder / "out; touch injected";
  PosixChildProcessRunner runner;
  EXPECT_EQ(runner.runToEnd({"touch", target.string()}), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists("injected"));
}

TEST(PosixChildProcessRunnerTest, StartsADetachedProgramInItsFolderWithoutInheritedDescriptors) {
  orvessa::test::TempDir folder;
  // A descriptor left open by mistake (no close-on-exec) must not reach the child.
  // (numbered high so that it cannot be mistaken for one the child opens itself).
  const int leaked = ::fcntl(STDIN_FILENO, F_DUPFD, 100);
  ASSERT_GE(leaked, 100);
  PosixChildProcessRunner runner;
  const std::string script = "ls /proc/self/fd > fds.part && pwd >> fds.part && mv fds.part fds";
  EXPECT_EQ(runner.startDetached({"sh", "-c", script}, folder.path()), std::nullopt);
  for (int attempt = 0; attempt < 500 && !std::filesystem::exists(folder / "fds"); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(leaked);
  std::ifstream file(folder / "fds");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), folder.path().string());
  // 0, 1, 2 and the descriptor ls opens to read /proc/self/fd; never ours.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::to_string(leaked)), 0);
  EXPECT_EQ(runner.startDetached({"orvessa-no-such-program"}), "No such file or directory");
}

}  // namespace

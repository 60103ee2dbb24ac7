#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/linux/PosixChildProcessRunner.h"
#include "runtime/HeadlessMainLoop.h"
#include "support/DiagLogCapture.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvessa::MainLoop;
using orvessa::PosixChildProcessRunner;

std::size_t threadCount() {
  const auto tasks = fs::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(fs::begin(tasks), fs::end(tasks)));
}

// Our child processes called `name`, running or ended but not yet collected.
std::size_t childrenNamed(const std::string& name) {
  const std::string parent = std::to_string(::getpid());
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "stat");
    std::string stat;
    if (!std::getline(file, stat)) continue;
    // "pid (command) state parent ...": the command may hold blanks and parentheses.
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parentID;
    rest >> state >> parentID;
    if (parentID == parent && stat.substr(open + 1, close - open - 1) == name) ++count;
  }
  return count;
}

// Runs `loop` until `done` holds, at most `timeout`; whether it came to hold.
bool runLoopUntil(MainLoop& loop, const std::function<bool()>& done,
                  std::chrono::seconds timeout = 10s) {
  bool reached = false;
  auto check = loop.postRepeating(10ms, [&] {
    if (done()) {
      reached = true;
      loop.stop();
    }
  });
  auto deadline = loop.postAfter(timeout, [&] { loop.stop(); });
  loop.run();
  check.cancel();
  deadline.cancel();
  return reached;
}

// The main loop when the kernel will not watch one more descriptor (epoll's watch limit).
class LoopThatCannotWatch final : public MainLoop {
 public:
  const std::string& label() const override { return loop_.label(); }
  void post(Task task) override { loop_.post(std::move(task)); }
  orvessa::TimerHandle postAfter(Duration delay, Task task) override {
    return loop_.postAfter(delay, std::move(task));
  }
  orvessa::TimerHandle postRepeating(Duration interval, Task task) override {
    return loop_.postRepeating(interval, std::move(task));
  }
  bool isCurrent() const override { return loop_.isCurrent(); }
  void run() override { loop_.run(); }
  void stop() override { loop_.stop(); }
  std::error_code whenReadable(int descriptor, Task) override {
    ::close(descriptor);
    return std::make_error_code(std::errc::no_space_on_device);
  }

 private:
  orvessa::HeadlessMainLoop loop_;
};

struct PosixChildProcessRunnerTest : ::testing::Test {
  std::shared_ptr<orvessa::HeadlessMainLoop> loop = std::make_shared<orvessa::HeadlessMainLoop>();
  PosixChildProcessRunner runner{loop};
};

TEST_F(PosixChildProcessRunnerTest, ReportsHowAProgramEnded) {
  EXPECT_EQ(runner.runToEnd({"true"}), std::nullopt);
  EXPECT_EQ(runner.runToEnd({"sh", "-c", "echo first >&2; echo 'Access denied' >&2; exit 3"}),
            "exit status 3: Access denied");
  EXPECT_EQ(runner.runToEnd({"false"}), "exit status 1");
  EXPECT_EQ(runner.runToEnd({"sh", "-c", "kill -TERM $$"}), "killed by signal 15");
  EXPECT_EQ(runner.runToEnd({"orvessa-no-such-program"}), "No such file or directory");
}

TEST_F(PosixChildProcessRunnerTest, HandsBackStandardOutputWithinItsCap) {
  std::string output;
  // Much more on standard error than a pipe holds must not stall the read of standard output.
  EXPECT_EQ(runner.runForOutput({"sh", "-c", "head -c 200000 /dev/zero >&2; echo field"}, output,
                                64),
            std::nullopt);
  EXPECT_EQ(output, "field\n");
  EXPECT_EQ(runner.runForOutput({"sh", "-c", "echo partial; echo 'no such field' >&2; exit 2"},
                                output, 64),
            "exit status 2: no such field");
  // Past the cap the program still runs to its end (a full pipe does not hang it), and fails.
  EXPECT_EQ(runner.runForOutput({"head", "-c", "100000", "/dev/zero"}, output, 64),
            "wrote more than 64 bytes");
  EXPECT_TRUE(output.empty());
}

TEST_F(PosixChildProcessRunnerTest, PassesEachArgumentAsItIsWithoutAShell) {
  orvessa::test::TempDir folder;
  const auto target = folder / "out; touch injected";
  EXPECT_EQ(runner.runToEnd({"touch", target.string()}), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists("injected"));
}

TEST_F(PosixChildProcessRunnerTest, StartsADetachedProgramInItsFolderWithoutInheritedDescriptors) {
  orvessa::test::TempDir folder;
  // A descriptor left open by mistake (no close-on-exec) must not reach the child.
  // (numbered high so that it cannot be mistaken for one the child opens itself).
  const int leaked = ::fcntl(STDIN_FILENO, F_DUPFD, 100);
  ASSERT_GE(leaked, 100);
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

TEST_F(PosixChildProcessRunnerTest, ManyProgramsAreCollectedOnTheMainLoopWithoutAThreadEach) {
  constexpr std::size_t programs = 64;
  const auto threadsBefore = threadCount();
  for (std::size_t i = 0; i < programs; ++i) {
    ASSERT_EQ(runner.startDetached({"sleep", "0.3"}), std::nullopt);
  }
  // All of them still run: a thread per program would show here.
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_EQ(childrenNamed("sleep"), programs);
  EXPECT_TRUE(runLoopUntil(*loop, [] { return childrenNamed("sleep") == 0; }));
  EXPECT_EQ(threadCount(), threadsBefore);
}

TEST(PosixChildProcessRunnerFallbackTest, AProgramThatCannotBeWatchedIsStillCollectedAndLogged) {
  orvessa::test::DiagLogCapture log;
  auto loop = std::make_shared<LoopThatCannotWatch>();
  PosixChildProcessRunner runner(loop);
  ASSERT_EQ(runner.startDetached({"true"}), std::nullopt);
  ASSERT_EQ(runner.startDetached({"true"}), std::nullopt);

  EXPECT_TRUE(runLoopUntil(*loop, [] { return childrenNamed("true") == 0; }));
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(") cannot be watched for its end (No space left on device); checking on "
                          "it every 500 ms instead"),
            std::string::npos)
      << lines[0];
}

}  // namespace

/*
 * Tests the Linux power chain, which tries logind over D-Bus first, then systemctl, then pkexec
 * shutdown, and moves on only when a step fails. A recording runner stands in for child processes
 * and fails every command, so each fallback is taken and logged. A private bus that may hold a
 * fake logind decides whether the first step can succeed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/FakeLogind.h"
#include "platform/PrivateBus.h"
#include "platform/linux/LinuxPowerChain.h"

namespace {

using orvessa::PowerAction;
using Arguments = std::vector<std::string>;

// Records the commands the chain would run and fails each one: nothing real is ever started.
class RecordingRunner final : public orvessa::ChildProcessRunner {
 public:
  // Returning a message marks the run as failed; the chain logs that text after the step's name.
  std::optional<std::string> runToEnd(const Arguments& arguments) override {
    runs.push_back(arguments);
    return "exit status 1: not allowed";
  }
  // A detached start is never expected here, so it answers with a failure text.
  std::optional<std::string> startDetached(const Arguments&,
                                           const std::filesystem::path&) override {
    return "unexpected";
  }
  std::vector<Arguments> runs;
};

class LinuxPowerChainTest : public ::testing::Test {
 protected:
  std::unique_ptr<orvessa::SystemPowerChain> makeChain() {
    // Every call builds a new chain that shares the same runner, log and bus, so a test can run
    // several actions in turn.
    return orvessa::LinuxPowerChain::make(
        [this](std::string line) { logged_.push_back(std::move(line)); }, runner_,
        orvessa::DBusBus::at(bus_.address()));
  }

  orvessa::test::PrivateBus bus_;
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::vector<std::string> logged_;
};

TEST_F(LinuxPowerChainTest, LogindPowersOffWithoutAskingAndNothingElseRuns) {
  orvessa::test::FakeLogind logind(bus_.address());
  makeChain()->runSystemEventScript(PowerAction::shutdown);
  makeChain()->runSystemEventScript(PowerAction::restart);
  // The false argument asks logind not to prompt for authorization. Success ends the chain, so no
  // tool runs and nothing is logged.
  EXPECT_EQ(logind.calls(), (std::vector<std::string>{"PowerOff false", "Reboot false"}));
  EXPECT_TRUE(runner_->runs.empty());
  EXPECT_TRUE(logged_.empty());
}

TEST_F(LinuxPowerChainTest, ARefusedLogindFallsBackToSystemctlThenPkexec) {
  orvessa::test::FakeLogind logind(bus_.address());
  logind.failWith("Reboot", "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired",
                  "Interactive authentication required.");
  makeChain()->runSystemEventScript(PowerAction::restart);
  // Restart maps to systemctl reboot and then shutdown -r now. Each failure is logged in order,
  // logind's with its D-Bus error text and name.
  EXPECT_EQ(runner_->runs, (std::vector<Arguments>{{"systemctl", "reboot"},
                                                   {"pkexec", "shutdown", "-r", "now"}}));
  EXPECT_EQ(logged_, (std::vector<std::string>{
                         "系統命令執行失敗 (logind): Interactive authentication required. "
                         "(org.freedesktop.DBus.Error.InteractiveAuthorizationRequired)",
                         "系統命令執行失敗 (systemctl): exit status 1: not allowed",
                         "系統命令執行失敗 (pkexec): exit status 1: not allowed"}));
}

TEST_F(LinuxPowerChainTest, WithoutLogindTheShutdownGoesToTheTools) {
  makeChain()->runSystemEventScript(PowerAction::shutdown);
  // Shutdown maps to systemctl poweroff and then shutdown -h now.
  EXPECT_EQ(runner_->runs, (std::vector<Arguments>{{"systemctl", "poweroff"},
                                                   {"pkexec", "shutdown", "-h", "now"}}));
  ASSERT_EQ(logged_.size(), 3u);
  EXPECT_TRUE(logged_[0].starts_with("系統命令執行失敗 (logind): "));
  // With no logind on the bus, the first failure is the bus's ServiceUnknown error.
  EXPECT_NE(logged_[0].find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos);
}

}  // namespace

/*
 * Tests SystemPowerChain's fallback order with scripted variants that stand for logind, systemctl
 * and pkexec, plus CommandPowerVariant on a runner that only records. runChain gives each variant
 * its answer, where nullopt means success and text means failure, runs the chain once, and returns
 * the order in which variants ran and the lines the chain logged. The chain stops at the first
 * success; each failure is logged under the failing variant's source name before the next variant
 * is tried, and nothing follows the last one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system/CommandPowerVariant.h"
#include "system/SystemPowerChain.h"

namespace {

using orvessa::PowerAction;

// A variant that records that it ran and answers as told.
class ScriptedVariant final : public orvessa::PowerVariant {
 public:
  // trace must outlive the variant; runChain passes result.ran, which outlives the chain it
  // builds.
  ScriptedVariant(std::string source, std::optional<std::string> error,
                  std::vector<std::string>& trace)
      : source_(std::move(source)), error_(std::move(error)), trace_(trace) {}
  std::string source() const override { return source_; }
  std::optional<std::string> run(PowerAction action) override {
    // Each run appends its source and action, for example "logind restart".
    trace_.push_back(source_ + (action == PowerAction::shutdown ? " shutdown" : " restart"));
    return error_;
  }

 private:
  std::string source_;
  std::optional<std::string> error_;
  std::vector<std::string>& trace_;
};

struct ChainRun {
  std::vector<std::string> ran;
  std::vector<std::string> logged;
};

ChainRun runChain(PowerAction action, std::vector<std::optional<std::string>> answers) {
  ChainRun result;
  // Only three names, so answers must hold at most three entries.
  const char* sources[] = {"logind", "systemctl", "pkexec"};
  std::vector<std::unique_ptr<orvessa::PowerVariant>> variants;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    variants.push_back(std::make_unique<ScriptedVariant>(sources[i], answers[i], result.ran));
  }
  orvessa::SystemPowerChain chain(std::move(variants),
                                  [&](std::string line) { result.logged.push_back(line); });
  chain.runSystemEventScript(action);
  return result;
}

TEST(SystemPowerChainTest, AFirstVariantThatSucceedsEndsTheChainSilently) {
  // The "unused" answers are never read, because the chain stops at logind's success.
  const auto run = runChain(PowerAction::shutdown, {std::nullopt, "unused", "unused"});
  EXPECT_EQ(run.ran, std::vector<std::string>{"logind shutdown"});
  EXPECT_TRUE(run.logged.empty());
}

TEST(SystemPowerChainTest, EachFailureIsLoggedAndTheNextVariantTried) {
  const auto run = runChain(PowerAction::restart, {"Access denied", std::nullopt, "unused"});
  EXPECT_EQ(run.ran, (std::vector<std::string>{"logind restart", "systemctl restart"}));
  // The failure text follows the variant's source in parentheses.
  EXPECT_EQ(run.logged, std::vector<std::string>{"系統命令執行失敗 (logind): Access denied"});
}

TEST(SystemPowerChainTest, AfterTheLastFailureNothingMoreHappens) {
  const auto run = runChain(PowerAction::shutdown, {"a", "b", "c"});
  EXPECT_EQ(run.ran.size(), 3u);
  EXPECT_EQ(run.logged, (std::vector<std::string>{"系統命令執行失敗 (logind): a",
                                                  "系統命令執行失敗 (systemctl): b",
                                                  "系統命令執行失敗 (pkexec): c"}));
}

// Records the argument lists it was asked to run; never starts anything.
class RecordingRunner final : public orvessa::ChildProcessRunner {
 public:
  // answer starts empty, so runs succeed until a test sets a failure text.
  std::optional<std::string> runToEnd(const std::vector<std::string>& arguments) override {
    runs.push_back(arguments);
    return answer;
  }
  std::optional<std::string> startDetached(const std::vector<std::string>&,
                                           const std::filesystem::path&) override {
    // A power command must run to its end, so any detached start is a test failure.
    ADD_FAILURE() << "a power command must wait for its tool";
    return "unexpected";
  }
  std::vector<std::vector<std::string>> runs;
  std::optional<std::string> answer;
};

TEST(SystemPowerChainTest, ACommandVariantRunsTheArgumentListOfTheActionAndPassesItsFailureOn) {
  auto runner = std::make_shared<RecordingRunner>();
  orvessa::CommandPowerVariant variant("systemctl", {"systemctl", "poweroff"},
                                       {"systemctl", "reboot"}, runner);
  EXPECT_EQ(variant.run(PowerAction::shutdown), std::nullopt);
  // Set between the two runs, so only the restart fails, and its text comes back unchanged.
  runner->answer = "exit status 1: Access denied";
  EXPECT_EQ(variant.run(PowerAction::restart), "exit status 1: Access denied");
  EXPECT_EQ(runner->runs, (std::vector<std::vector<std::string>>{{"systemctl", "poweroff"},
                                                                 {"systemctl", "reboot"}}));
}

}  // namespace

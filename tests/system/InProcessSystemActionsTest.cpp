/*
 * Tests InProcessSystemActions against two fakes: a brightness backend that records every level it
 * is given, and a sleep inhibitor that counts open activities through a shared counter. The first
 * test shows the backend factory runs at the first brightness order rather than at construction.
 * The second checks that keep-awake engagements are reference-counted and that wiping the user
 * folders deletes their files and reports a count.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/DiagLogCapture.h"
#include "system/InProcessSystemActions.h"

namespace {

namespace fs = std::filesystem;
using orvessa::BrightnessBackend;
using orvessa::DisplaySleepInhibitor;
using orvessa::InProcessSystemActions;

// Appends each requested level to the caller's vector and reports success; the vector is held by
// reference, so it must outlive the backend.
class RecordingBackend final : public BrightnessBackend {
 public:
  explicit RecordingBackend(std::vector<float>& levels) : levels_(levels) {}
  std::string name() const override { return "test"; }
  int setLevel(float level) override {
    levels_.push_back(level);
    return 0;
  }
  std::optional<float> currentLevel() override { return std::nullopt; }

 private:
  std::vector<float>& levels_;
};

// Each begin raises the shared counter and the returned activity lowers it when destroyed, so
// *open is the number of activities still held; the shared_ptr keeps the counter alive even if the
// inhibitor goes first.
class OpenActivities final : public DisplaySleepInhibitor {
 public:
  std::unique_ptr<Activity> begin(const std::string&) override {
    ++*open;
    return std::make_unique<Held>(open);
  }
  std::shared_ptr<int> open = std::make_shared<int>(0);

 private:
  struct Held final : Activity {
    explicit Held(std::shared_ptr<int> open) : open(std::move(open)) {}
    ~Held() override { --*open; }
    std::shared_ptr<int> open;
  };
};

// A computer without a backlight says so at the first order, not at every start; the backend is
// made once.
TEST(InProcessSystemActionsTest, BrightnessBackendIsMadeAtTheFirstOrderOnly) {
  orvessa::test::DiagLogCapture log;
  std::vector<float> levels;
  int made = 0;
  InProcessSystemActions actions(
      {.makeBrightnessBackend = [&]() -> std::unique_ptr<BrightnessBackend> {
        ++made;
        return std::make_unique<RecordingBackend>(levels);
      }});
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(log.messages().empty());

  actions.setBrightness(0.5f);
  actions.setBrightness(0.0f);
  EXPECT_EQ(made, 1);
  // A request of 0 reaches the backend as 0.02.
  EXPECT_EQ(levels, (std::vector<float>{0.5f, 0.02f}));
  EXPECT_EQ(log.messages().front(), "亮度控制已就緒（test）");
}

TEST(InProcessSystemActionsTest, KeepsTheDisplaysAwakeWhileEngagedAndWipesBeforeReturning) {
  auto inhibitor = std::make_shared<OpenActivities>();
  InProcessSystemActions actions({.sleepInhibitor = inhibitor});
  actions.engageKeepAwake();
  actions.engageKeepAwake();
  actions.releaseKeepAwake();
  // Two engagements and one release leave exactly one activity open.
  EXPECT_EQ(*inhibitor->open, 1);
  actions.releaseKeepAwake();
  // A release beyond the engagements must not push the count below zero.
  actions.releaseKeepAwake();
  EXPECT_EQ(*inhibitor->open, 0);
  EXPECT_EQ(actions.keepAlive().refCount(), 0);

  // The test program's HOME is a temporary folder of its own.
  const fs::path home = std::getenv("HOME");
  fs::create_directories(home / "Downloads");
  std::ofstream(home / "Downloads/notes.txt") << "x";
  std::optional<std::string> report;
  // The report arrives through the callback.
  actions.wipeUserFolders([&](std::string text) { report = std::move(text); });
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ends_with("清空完成：共刪除 1 項")) << *report;
  EXPECT_FALSE(fs::exists(home / "Downloads/notes.txt"));
}

}  // namespace

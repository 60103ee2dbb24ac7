/*
 * Checks how BrightnessManager clamps, filters and logs the levels it passes to a backend, and how
 * it computes the logged percent. It also checks how SysfsBacklight picks a device folder and maps
 * levels onto that device's raw range. A recording backend appends each requested level to a
 * vector the test owns. It answers with whatever status and current level the test has set. The
 * sysfs tests build device folders inside a temporary folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <vector>

#include "support/DiagLogCapture.h"
#include "support/TempDir.h"
#include "system/BrightnessManager.h"
#include "system/SysfsBacklight.h"

namespace {

namespace fs = std::filesystem;
using orvessa::BrightnessManager;
using orvessa::SysfsBacklight;

// The levels go into a vector the test owns, so they stay readable after the manager takes the
// backend. setLevel answers with `status` and currentLevel with `current`, and the test may change
// either at any time.
class RecordingBackend final : public orvessa::BrightnessBackend {
 public:
  explicit RecordingBackend(std::vector<float>& levels) : levels_(levels) {}
  std::string name() const override { return "test"; }
  int setLevel(float level) override {
    levels_.push_back(level);
    return status;
  }
  std::optional<float> currentLevel() override { return current; }

  int status = 0;
  std::optional<float> current;

 private:
  std::vector<float>& levels_;
};

TEST(BrightnessManagerTest, ClampsEveryLevelAndLogsThePercentAndStatus) {
  orvessa::test::DiagLogCapture log;
  std::vector<float> levels;
  auto backend = std::make_unique<RecordingBackend>(levels);
  // Kept before the move, because the manager owns the backend from here on. The pointer stays
  // valid while the manager lives, which lets the test change the status mid-way.
  auto* backendView = backend.get();
  BrightnessManager manager(std::move(backend));

  manager.set(0.0f);
  manager.set(1.5f);
  manager.set(0.5f);
  backendView->status = 13;
  manager.reset();
  // The expected vectors show the outcome. 0 is raised to 0.02 and 1.5 is cut to 1. Reset writes
  // full brightness and logs status 13. NaN and infinity reach neither the backend nor the log.
  manager.set(std::numeric_limits<float>::quiet_NaN());
  manager.set(std::numeric_limits<float>::infinity());

  EXPECT_EQ(levels, (std::vector<float>{0.02f, 1.0f, 0.5f, 1.0f}));
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "亮度控制已就緒（test）", "亮度調整為 2%（result=0）",
                                "亮度調整為 100%（result=0）", "亮度調整為 50%（result=0）",
                                "亮度調整為 100%（result=13）"}));
}

TEST(BrightnessManagerTest, PercentTruncatesTheLevelAsItWasWritten) {
  struct Case {
    float level;
    long long percent;
  };
  // Each of the first five gives one less when the 32-bit value itself is multiplied by 100.
  const std::vector<Case> cases = {
      {0.7f, 70},  {0.57f, 57},   {0.29f, 29},         {0.53f, 53},    {0.59f, 59},
      {0.02f, 2},  {1.0f, 100},   {0.999f, 99},        {0.0049f, 0},   {0.0f, 0},
      {-0.5f, -50}, {-0.004f, 0}, {123456.7f, 12345670}, {1e-30f, 0},
  };
  // Truncation goes toward zero: −0.004 gives 0, not −1. Nothing is clamped here, so −0.5 gives
  // −50 and 123456.7 gives 12345670.
  for (const auto& testCase : cases) {
    EXPECT_EQ(BrightnessManager::percent(testCase.level), testCase.percent) << testCase.level;
  }
}

TEST(BrightnessManagerTest, TheLoggedPercentIsTheLevelAsWritten) {
  orvessa::test::DiagLogCapture log;
  std::vector<float> levels;
  BrightnessManager manager(std::make_unique<RecordingBackend>(levels));
  manager.set(0.7f);
  manager.set(0.53f);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"亮度控制已就緒（test）",
                                                      "亮度調整為 70%（result=0）",
                                                      "亮度調整為 53%（result=0）"}));
}

TEST(BrightnessManagerTest, ReadsTheCurrentLevelOrOneWhenItCannot) {
  std::vector<float> levels;
  auto backend = std::make_unique<RecordingBackend>(levels);
  auto* backendView = backend.get();
  BrightnessManager manager(std::move(backend));
  // While the backend has no current level, current() answers full brightness.
  EXPECT_EQ(manager.current(), 1.0f);
  backendView->current = 0.4f;
  EXPECT_EQ(manager.current(), 0.4f);
}

TEST(BrightnessManagerTest, WithoutABackendSaysSoOnceAndDoesNothing) {
  orvessa::test::DiagLogCapture log;
  // One line is logged in all, the unavailable notice; the set call adds none.
  BrightnessManager manager(nullptr);
  manager.set(0.3f);
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(manager.current(), 1.0f);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"亮度控制不可用（backlight 裝置載入失敗）"});
}

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(SysfsBacklightTest, UsesTheFirstUsableDeviceScaledToItsMaximum) {
  orvessa::test::TempDir backlight;
  writeFile(backlight / "acpi_video0/max_brightness", "0\n");  // unusable: no range
  writeFile(backlight / "acpi_video0/brightness", "0\n");
  writeFile(backlight / "intel_backlight/max_brightness", "937\n");
  writeFile(backlight / "intel_backlight/brightness", "100\n");
  writeFile(backlight / "intel_backlight/actual_brightness", "468\n");
  writeFile(backlight / "zz_backlight/max_brightness", "10\n");

  auto device = SysfsBacklight::openWritable(backlight.path());
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->device(), backlight / "intel_backlight");
  // The level comes from actual_brightness (468), not from brightness (100): 468 / 937.
  EXPECT_NEAR(*device->currentLevel(), 468.0f / 937.0f, 1e-6);

  EXPECT_EQ(device->setLevel(0.5f), 0);
  // Both raw values go up: 0.5 × 937 = 468.5 is written as 469, and 0.02 × 937 = 18.74 as 19.
  EXPECT_EQ(readFile(backlight / "intel_backlight/brightness"), "469\n");
  EXPECT_EQ(device->setLevel(0.02f), 0);
  EXPECT_EQ(readFile(backlight / "intel_backlight/brightness"), "19\n");
}

TEST(SysfsBacklightTest, NoDeviceMeansNoBacklight) {
  orvessa::test::TempDir backlight;
  EXPECT_EQ(SysfsBacklight::openWritable(backlight.path()), nullptr);
  // A max_brightness that does not read as a number makes the folder unusable, and there is no
  // other folder to fall back on.
  writeFile(backlight / "broken/max_brightness", "not a number\n");
  EXPECT_EQ(SysfsBacklight::findDevice(backlight.path()), std::nullopt);
}

}  // namespace

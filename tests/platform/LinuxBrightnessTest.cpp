/*
 * Tests the Linux backlight backend behind the brightness manager, using a fake sysfs backlight
 * folder and a private D-Bus bus that may carry a fake logind. Each test builds the backend with
 * makeBackend and drives it through BrightnessManager::set. It then checks which route carried the
 * change, the values sent and the log lines produced.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/FakeLogind.h"
#include "platform/PrivateBus.h"
#include "platform/linux/LinuxBrightness.h"
#include "support/DiagLogCapture.h"
#include "support/TempDir.h"
#include "system/BrightnessManager.h"

namespace {

namespace fs = std::filesystem;
using orvessa::BrightnessManager;
using orvessa::DBusBus;
using orvessa::LinuxBrightness::makeBackend;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A fake backlight folder with one device and a private bus that may hold a fake logind.
class LinuxBrightnessTest : public ::testing::Test {
 protected:
  // max_brightness 937 sets the scale. actual_brightness differs from brightness so that a test
  // can tell which file a reading comes from.
  LinuxBrightnessTest() {
    writeFile(device() / "max_brightness", "937\n");
    writeFile(device() / "brightness", "937\n");
    writeFile(device() / "actual_brightness", "234\n");
  }
  fs::path device() const { return backlight_ / "intel_backlight"; }

  orvessa::test::TempDir backlight_;
  orvessa::test::PrivateBus bus_;
  orvessa::test::DiagLogCapture log_;
};

TEST_F(LinuxBrightnessTest, SetsTheSessionsBacklightThroughLogind) {
  orvessa::test::FakeLogind logind(bus_.address());
  BrightnessManager manager(makeBackend(backlight_.path(), DBusBus::at(bus_.address())));
  manager.set(0.5f);
  // The refused call is logged with result=-1 and is not retried through the file, which stays at
  // 937.
  logind.failWith("SetBrightness", "org.freedesktop.DBus.Error.AccessDenied", "Not your seat");
  manager.set(0.0f);

  // 0.5 of 937 is 468.5, sent as 469. 0.0 is sent as 19 and logged as 2%, so zero is raised to a
  // minimum instead of turning the backlight off.
  EXPECT_EQ(logind.calls(), (std::vector<std::string>{"SetBrightness backlight intel_backlight 469",
                                                      "SetBrightness backlight intel_backlight 19"}));
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"亮度控制已就緒（logind）",
                                                       "亮度調整為 50%（result=0）",
                                                       "亮度調整為 2%（result=-1）"}));
  // current() follows actual_brightness (234 of 937), not the value just requested.
  EXPECT_NEAR(manager.current(), 234.0f / 937.0f, 1e-6);
  // logind did the work; the file was left alone.
  EXPECT_EQ(readFile(device() / "brightness"), "937\n");
}

TEST_F(LinuxBrightnessTest, WithoutLogindTheSysfsFileIsWritten) {
  BrightnessManager manager(makeBackend(backlight_.path(), DBusBus::at(bus_.address())));
  // 1.5 is clamped to full scale, 937; below, 0.25 of 937 is 234.25, written as 234.
  manager.set(1.5f);
  EXPECT_EQ(readFile(device() / "brightness"), "937\n");
  manager.set(0.25f);
  EXPECT_EQ(readFile(device() / "brightness"), "234\n");
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"亮度控制已就緒（sysfs）",
                                                       "亮度調整為 100%（result=0）",
                                                       "亮度調整為 25%（result=0）"}));
}

TEST_F(LinuxBrightnessTest, WithoutABacklightThereIsNothingToSet) {
  orvessa::test::FakeLogind logind(bus_.address());
  orvessa::test::TempDir emptyFolder;
  // Even with logind reachable, a folder with no device means no backend at all.
  EXPECT_EQ(makeBackend(emptyFolder.path(), DBusBus::at(bus_.address())), nullptr);
}

TEST(LinuxBrightnessFolderTest, TheVariableNamesTheBacklightFolderElseSysfsIsUsed) {
  using orvessa::LinuxBrightness::backlightFolder;
  // A non-empty argument is used as the folder; empty and null both fall back to the real sysfs
  // folder.
  EXPECT_EQ(backlightFolder("/tmp/fake-backlight"), fs::path("/tmp/fake-backlight"));
  EXPECT_EQ(backlightFolder(""), fs::path("/sys/class/backlight"));
  EXPECT_EQ(backlightFolder(nullptr), fs::path("/sys/class/backlight"));
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/PosixChildProcessRunner.h"
#include "runtime/HeadlessMainLoop.h"
#include "support/TempDir.h"
#include "system/AppLauncher.h"

namespace {

namespace fs = std::filesystem;
using orvessa::AppLauncher;
using Paths = std::vector<fs::path>;

void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

std::string readWhenWritten(const fs::path& path) {
  // The launched program runs on its own; give it a few seconds to write its marker.
  for (int attempt = 0; attempt < 500 && !fs::exists(path); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A temporary XDG world: a data home and one system data folder, each with an applications
// folder, and a harmless program that writes its arguments to a marker file.
class AppLauncherTest : public ::testing::Test {
 protected:
  AppLauncherTest()
      : launcher_(std::make_shared<orvessa::PosixChildProcessRunner>(mainLoop_),
                  [this](std::string line) { logged_.push_back(std::move(line)); },
                  {root_ / "home/apps", root_ / "system/apps"}) {
    // Written aside and renamed, so the marker appears whole.
    writeFile(recorder(),
              "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > \"$0.part\" && mv \"$0.part\" \"$0.marker\"\n",
              true);
  }

  fs::path recorder() const { return root_ / "bin/record-arguments"; }
  fs::path marker() const { return root_ / "bin/record-arguments.marker"; }

  void installApp(const std::string& folder, const std::string& id, const std::string& body) {
    writeFile(root_ / folder / "apps" / (id + ".desktop"), "[Desktop Entry]\n" + body);
  }

  orvessa::test::TempDir root_;
  std::vector<std::string> logged_;
  // Collects the launched programs; the tests read what they wrote and need not run it.
  std::shared_ptr<orvessa::HeadlessMainLoop> mainLoop_ =
      std::make_shared<orvessa::HeadlessMainLoop>();
  AppLauncher launcher_;
};

TEST_F(AppLauncherTest, LaunchesTheDesktopEntryWithItsArgumentsAndWorkingFolder) {
  installApp("system", "org.example.Recorder",
             "Type=Application\nName=Recorder\nExec=" + recorder().string() +
                 " \"two words\" %U --name=%c\nPath=" + root_.path().string() + "\n");
  launcher_.launchApp("org.example.Recorder");
  EXPECT_EQ(readWhenWritten(marker()),
            root_.path().string() + "\ntwo words\n--name=Recorder\n");
  EXPECT_TRUE(logged_.empty());
}

TEST_F(AppLauncherTest, TheUsersFolderComesFirstAndAHiddenEntryHidesTheSystemOne) {
  installApp("system", "org.example.Recorder",
             "Type=Application\nExec=" + recorder().string() + " system\n");
  installApp("home", "org.example.Recorder",
             "Type=Application\nExec=" + recorder().string() + " user\n");
  launcher_.launchApp("org.example.Recorder.desktop");
  EXPECT_EQ(readWhenWritten(marker()), fs::current_path().string() + "\nuser\n");
  fs::remove(marker());

  installApp("home", "org.example.Recorder", "Type=Application\nHidden=true\n");
  launcher_.launchApp("org.example.Recorder");
  EXPECT_EQ(logged_, std::vector<std::string>{"未找到應用程式: org.example.Recorder"});
}

TEST_F(AppLauncherTest, RefusesAnythingThatIsNotADesktopFileIDAsNotFound) {
  // A desktop file outside the application folders that a path payload would reach.
  writeFile(root_ / "evil.desktop", "[Desktop Entry]\nType=Application\nExec=" +
                                        recorder().string() + "\n");
  const std::string payloads[] = {"",
                                  "../../evil",
                                  (root_ / "evil").string(),
                                  "apps/../evil",
                                  "org.example Recorder",
                                  "x;reboot",
                                  "$(reboot)",
                                  "`id`",
                                  "a..b",
                                  ".hidden",
                                  "-flag",
                                  "line\nbreak",
                                  "应用"};
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload);
    EXPECT_FALSE(AppLauncher::isDesktopFileID(payload));
    logged_.clear();
    launcher_.launchApp(payload);
    std::string shown = payload;
    for (char& c : shown) {
      if (c == '\n') c = '?';
    }
    EXPECT_EQ(logged_, std::vector<std::string>{"未找到應用程式: " + shown});
  }
  for (const char* id : {"org.mozilla.firefox", "libreoffice-writer", "org.gnome.Terminal",
                         "my_app2"}) {
    EXPECT_TRUE(AppLauncher::isDesktopFileID(id)) << id;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(AppLauncherTest, ReportsALaunchThatFails) {
  installApp("system", "missing-program", "Type=Application\nExec=" +
                                              (root_ / "bin/not-there").string() + "\n");
  installApp("system", "bad-exec", "Type=Application\nExec=writer \"open\n");
  installApp("system", "a-link", "Type=Link\nURL=https://example.invalid/\n");
  launcher_.launchApp("missing-program");
  launcher_.launchApp("bad-exec");
  launcher_.launchApp("a-link");
  EXPECT_EQ(logged_, (std::vector<std::string>{
                         "啟動失敗: No such file or directory",
                         "啟動失敗: unterminated quote in the Exec line",
                         "啟動失敗: the desktop entry is not an application"}));
}

TEST(AppLauncherFoldersTest, FollowsTheXDGVariablesAndTheirDefaults) {
  EXPECT_EQ(AppLauncher::applicationFolders("/data/home", "/a:relative:/b", "/home/u"),
            (Paths{"/data/home/applications", "/a/applications", "/b/applications"}));
  EXPECT_EQ(AppLauncher::applicationFolders(nullptr, "", "/home/u"),
            (Paths{"/home/u/.local/share/applications", "/usr/local/share/applications",
                   "/usr/share/applications"}));
  EXPECT_EQ(AppLauncher::applicationFolders("relative", nullptr, "/home/u").front(),
            "/home/u/.local/share/applications");
}

}  // namespace

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/PosixChildProcessRunner.h"
#include "runtime/HeadlessMainLoop.h"
#include "support/TempDir.h"
#include "system/AppLauncher.h"
#include "system/ApplicationIDTable.h"
#include "system/ChildProcessRunner.h"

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
                  {root_ / "home/apps", root_ / "system/apps"},
                  root_ / "no-table.conf") {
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

// Records what would be started: the program a desktop entry's Exec names tells which entry won.
class RecordingRunner : public orvessa::ChildProcessRunner {
 public:
  std::optional<std::string> runToEnd(const std::vector<std::string>&) override {
    return "not used";
  }
  std::optional<std::string> startDetached(const std::vector<std::string>& arguments,
                                           const fs::path&) override {
    started.push_back(arguments.front());
    return std::nullopt;
  }
  std::vector<std::string> started;
};

// A lab as the teacher's names meet it: a few Debian applications, one application installed
// under its maker's reverse-domain ID in the user's folder, and the technician's table.
class ApplicationNameTest : public ::testing::Test {
 protected:
  ApplicationNameTest() {
    for (const char* id : {"firefox-esr", "chromium", "libreoffice-startcenter", "code",
                           "geogebra", "org.example.Atlas", "vendor-atlas", "vendor-lens", "vlc"}) {
      install("system", id, "Type=Application\nExec=" + std::string(id) + "\n");
    }
    install("home", "org.videolan.vlc", "Type=Application\nExec=vlc-from-flathub\n");
    install("system", "hidden-chart", "Type=Application\nHidden=true\nExec=hidden-chart\n");
    install("system", "other-chart", "Type=Application\nExec=other-chart\n");
    install("system", "globe", "Type=Link\nURL=https://example.invalid/\n");
    install("system", "org.example.Globe", "Type=Application\nExec=globe-app\n");
    writeFile(table(),
              "# This lab's choices\n"
              "org.mozilla.firefox = chromium\n"
              "com.example.Paint = not-installed.desktop, code   # the first is gone\n"
              "a line without its sign\n"
              "com.example.Escape = ../../bin/sh\n"
              "com.example.Shell = $(reboot)\n");
  }

  void install(const std::string& folder, const std::string& id, const std::string& body) {
    writeFile(root_ / folder / (id + ".desktop"), "[Desktop Entry]\n" + body);
  }
  fs::path table() const { return root_ / "etc/application-ids.conf"; }

  // What `name` starts, or "" when nothing; the lines logged besides the table's own.
  std::string launch(const std::string& name, const fs::path& tableFile) {
    logged_.clear();
    auto runner = std::make_shared<RecordingRunner>();
    AppLauncher launcher(runner, [this](std::string line) { logged_.push_back(std::move(line)); },
                         {root_ / "home", root_ / "system"}, tableFile);
    launcher.launchApp(name);
    return runner->started.empty() ? "" : runner->started.front();
  }

  orvessa::test::TempDir root_;
  std::vector<std::string> logged_;
};

TEST_F(ApplicationNameTest, TheTeachersNamesReachTheApplicationsOfThisComputer) {
  struct Case {
    std::string name;
    std::string started;  // "" for not found
    bool readsTable = true;  // a name that is no identifier is refused before anything is read
  };
  const Case cases[] = {
      // The technician's table comes first, in any letter case, trying its IDs in order.
      {"org.mozilla.firefox", "chromium"},
      {"ORG.Mozilla.Firefox", "chromium"},
      {"com.example.Paint", "code"},
      // A desktop-file ID as it stands, before any guess: the user's own VLC, not Debian's.
      {"org.videolan.vlc", "vlc-from-flathub"},
      {"chromium", "chromium"},
      {"code.desktop", "code"},
      // The built-in entries, the first installed of their IDs.
      {"org.libreoffice.script", "libreoffice-startcenter"},
      {"com.google.Chrome", "chromium"},
      {"com.microsoft.VSCode", "code"},
      {"com.apple.Safari", "firefox-esr"},
      // The last part: equal first, then after a dot, then after a dash; hidden entries and
      // entries that are not applications are passed over.
      {"org.geogebra.GeoGebra", "geogebra"},
      {"com.other.ATLAS", "org.example.Atlas"},
      {"com.vendor.Lens", "vendor-lens"},
      {"com.example.Chart", "other-chart"},
      {"com.example.globe", "globe-app"},
      // Nothing fits, or the name is no identifier at all: never a path, never shell text.
      {"com.example.Nothing", ""},
      {"com.example.Escape", ""},
      {"com.example.Shell", ""},
      {"org.mozilla..firefox", "", false},
      {"../system/chromium", "", false},
      {"com.example.$(reboot)", "", false},
      {"org.example.", ""},
  };
  const std::string badLines =
      "應用程式對照表 " + table().string() + " 第 4、5、6 行無法使用，已略過";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launch(c.name, table()), c.started);
    std::vector<std::string> expected;
    if (c.readsTable) expected.push_back(badLines);
    if (c.started.empty()) expected.push_back("未找到應用程式: " + c.name);
    EXPECT_EQ(logged_, expected);
  }
}

TEST_F(ApplicationNameTest, TheTableIsReadAtEachLaunchAndNeedNotExist) {
  EXPECT_EQ(launch("org.mozilla.firefox", root_ / "none.conf"), "firefox-esr");
  EXPECT_TRUE(logged_.empty());

  writeFile(table(), "org.mozilla.firefox = code\n");
  EXPECT_EQ(launch("org.mozilla.firefox", table()), "code");
  EXPECT_TRUE(logged_.empty());

  // A table that cannot be read is said once per launch and costs nothing else.
  fs::remove(table());
  fs::create_directories(table());
  EXPECT_EQ(launch("org.mozilla.firefox", table()), "firefox-esr");
  EXPECT_EQ(logged_,
            std::vector<std::string>{"應用程式對照表無法讀取，已略過：" + table().string()});
}

TEST(ApplicationIDTableTest, ReadsEntriesAndSkipsOnlyTheLinesThatDoNotRead) {
  const auto table = orvessa::ApplicationIDTable::parse(
      "  # comment\n"
      "\n"
      "org.Example.One = one.desktop,two  three\t# trailing comment\n"
      "org.example.two=solo\r\n"
      "= nameless\n"
      "org.example.three =\n"
      "org example four = four\n"
      "org.example.five = five six/seven\n"
      "org.example.two = replaced\n"
      "org.example.many = a b c d e f g h i j k l m n o p q\n");
  EXPECT_EQ(table.badLines, (std::vector<std::size_t>{5, 6, 7, 8, 10}));
  ASSERT_NE(table.find("ORG.EXAMPLE.ONE"), nullptr);
  EXPECT_EQ(*table.find("org.example.one"), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(*table.find("org.example.two"), std::vector<std::string>{"replaced"});
  EXPECT_EQ(table.find("org.example.five"), nullptr);
  EXPECT_EQ(table.entries.size(), 2u);
}

TEST(ApplicationIDTableTest, TheBuiltInTableAndTheInstalledExampleReadWhole) {
  const auto& builtIn = orvessa::ApplicationIDTable::builtIn();
  EXPECT_TRUE(builtIn.badLines.empty());
  EXPECT_GE(builtIn.entries.size(), 20u);
  std::ifstream readme(fs::path(ORVESSA_SOURCE_DIR) / "README.md");
  const std::string text{std::istreambuf_iterator<char>(readme), std::istreambuf_iterator<char>()};
  // The README lists every built-in identifier for the technician.
  for (std::string_view rest = orvessa::ApplicationIDTable::builtInText(); !rest.empty();) {
    const auto end = std::min(rest.find('\n'), rest.size());
    const auto line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.empty() || line.front() == '#') continue;
    const auto id = std::string(line.substr(0, line.find(' ')));
    EXPECT_NE(text.find("`" + id + "`"), std::string::npos) << id << " is not in the README";
  }
  // The example changes nothing as installed, and its examples read once a technician takes
  // away their "#" (prose comments have a blank after it).
  std::ifstream example(fs::path(ORVESSA_SOURCE_DIR) / "packaging/application-ids.conf.example");
  ASSERT_TRUE(example);
  std::string asShipped, withExamples, line;
  while (std::getline(example, line)) {
    asShipped += line + "\n";
    const bool isExample = line.size() > 1 && line[0] == '#' && line[1] != ' ';
    withExamples += (isExample ? line.substr(1) : line) + "\n";
  }
  const auto shipped = orvessa::ApplicationIDTable::parse(asShipped);
  EXPECT_TRUE(shipped.entries.empty());
  EXPECT_TRUE(shipped.badLines.empty());
  const auto taken = orvessa::ApplicationIDTable::parse(withExamples);
  EXPECT_TRUE(taken.badLines.empty());
  EXPECT_EQ(taken.entries.size(), 3u);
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

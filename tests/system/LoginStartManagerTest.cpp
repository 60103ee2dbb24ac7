/*
 * Tests LoginStartManager, which writes a systemd user unit, a link to it in
 * graphical-session.target.wants and an autostart desktop entry under the configuration folder,
 * and removes them again. Helpers read the unit back as systemd would and interpret its ExecStart=
 * value independently of the escaping code, so a test can check that any program path, however
 * hostile, leads back to exactly that file. The fixture gives each test a temporary world with
 * separate folders for the computer's configuration, the user's configuration and the programs,
 * and points XDG_CONFIG_HOME at the user's one. A subclass also runs the real systemd tools where
 * they are installed and skips those checks otherwise.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "control/AppPaths.h"
#include "support/ChildProcess.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TempDir.h"
#include "support/WithoutPrivileges.h"
#include "system/DesktopEntry.h"
#include "system/DesktopExecLine.h"
#include "system/LoginStartManager.h"

namespace orvessa {

// Failure messages show the error's description.
void PrintTo(const LoginStartManager::LoginStartError& error, std::ostream* out) {
  *out << error.description();
}

}  // namespace orvessa

namespace {

namespace fs = std::filesystem;
using orvessa::LoginStartManager;
using Error = LoginStartManager::LoginStartError;
using orvessa::test::runTool;
using orvessa::test::ToolResult;

std::string readFile(const fs::path& path) {
  // A file that cannot be opened yields an empty string, since both iterators then compare equal.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& text) {
  // Parent folders are made first, so a test can write anywhere in its world.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The names in a folder, hidden ones (a leftover temporary file) included.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  // The error code turns a missing folder into an empty set instead of an exception.
  for (const auto& entry : fs::directory_iterator(folder, ignored)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A unit file as systemd reads it: each section's keys with their values in order.
using UnitFile = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// Blank lines and lines starting with '#' or ';' are skipped; keys before any section header go
// under the empty section name. Values are kept exactly as written, with no trimming around '=',
// and a repeated key collects its values in file order.
UnitFile parseUnit(std::string_view text) {
  UnitFile unit;
  std::string section;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack a newline; then the whole remainder is consumed.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      // Records the section even when it has no keys, so an empty section still takes part in
      // comparisons.
      unit[section];
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      ADD_FAILURE() << "not a key line: " << line;
      continue;
    }
    unit[section][std::string(line.substr(0, equals))].emplace_back(line.substr(equals + 1));
  }
  return unit;
}

// What systemd runs for an ExecStart= value, by the rules of systemd.service(5) and
// systemd.syntax(7), written here apart from the code that escapes: specifiers ("%%" only: this
// unit uses none), words split at blanks with "..." quoting and C escapes (\\ \" \xNN), a
// leading "@" that gives argv[0] separately, and variables ("$$" only) in the arguments but not
// in the program's path. None when the value holds anything else.
struct Command {
  std::string program;
  std::vector<std::string> arguments;  // argv, from argv[0]
};

// `text` with each doubled `mark` made single; none when a mark stands alone, where systemd would
// put a specifier's or a variable's value.
std::optional<std::string> undoubled(std::string_view text, char mark) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != mark) {
      result += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == mark) {
      result += mark;
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return result;
}

// Splits only at spaces; a quote toggles quoting and is dropped, so `"a b"c d` gives ["a bc",
// "d"]. Backslash escapes only a backslash, a quote or \xNN with two hex digits; any other escape
// and an unclosed quote give none. Text holding nothing but spaces gives no words.
std::optional<std::vector<std::string>> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && text[i] == ' ') ++i;
    if (i == text.size()) return words;
    std::string word;
    bool quoted = false;
    for (; i < text.size() && (quoted || text[i] != ' '); ++i) {
      const char character = text[i];
      if (character == '"') {
        quoted = !quoted;
      } else if (character != '\\') {
        word += character;
      } else if (i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
        word += text[++i];
      } else if (i + 3 < text.size() && text[i + 1] == 'x') {
        // Example: \x41 consumes four characters, the backslash plus the three the loop skips here
        // and at ++i, and adds the single byte 0x41.
        word += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
        i += 3;
      } else {
        return std::nullopt;
      }
    }
    if (quoted) return std::nullopt;
    words.push_back(word);
  }
}

// Specifiers are undone over the whole value before splitting, as systemd expands them first; "$$"
// is undone per argument word only, so a program path keeps its "$" literally. Example: `@"/p/a$b"
// "/p/a$$b"` gives program "/p/a$b" and arguments ["/p/a$b"].
std::optional<Command> commandOf(std::string_view execStart) {
  const auto plain = undoubled(execStart, '%');
  if (!plain) return std::nullopt;
  auto words = splitWords(*plain);
  if (!words || words->empty()) return std::nullopt;
  Command command;
  std::vector<std::string> argumentWords;
  if (words->front().starts_with('@')) {
    // The "@" form needs a separate argv[0] word after the program.
    if (words->size() < 2) return std::nullopt;
    command.program = words->front().substr(1);
    argumentWords.assign(words->begin() + 1, words->end());
  } else {
    command.program = words->front();
    // Without "@", the program word is also argv[0].
    argumentWords = *words;
  }
  for (const auto& word : argumentWords) {
    auto argument = undoubled(word, '$');
    if (!argument) return std::nullopt;
    command.arguments.push_back(*argument);
  }
  return command;
}

// Each test gets a config folder of its own and a folder for the programs it starts at login.
class LoginStartManagerTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the temporary folder's removal can descend
  // into folders a test left read-only.
  void TearDown() override {
    // Folders a test made read-only must not stop the temporary folder's removal.
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(world.path(), ignored)) {
      if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, ignored);
    }
  }

  // A stub script with owner permissions only, enough for the manager and systemd to see an
  // executable file.
  fs::path makeProgram(const std::string& name) {
    const fs::path path = programs / name;
    writeFile(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  UnitFile writtenUnit() const { return parseUnit(readFile(LoginStartManager::unitPath())); }

  std::string writtenExecStart() const {
    const auto values = writtenUnit()["Service"]["ExecStart"];
    // A missing or repeated ExecStart= gives an empty string, which then fails any comparison with
    // an expected value.
    return values.size() == 1 ? values.front() : "";
  }

  // The three files `enable` writes, and whether anything besides them is in their folders.
  std::vector<std::string> everythingWritten() const {
    std::vector<std::string> contents;
    for (const auto& path :
         {LoginStartManager::unitPath(), LoginStartManager::autostartEntryPath()}) {
      contents.push_back(readFile(path));
    }
    contents.push_back(fs::read_symlink(LoginStartManager::wantsLinkPath()).string());
    for (const auto& path : {LoginStartManager::unitPath(), LoginStartManager::wantsLinkPath(),
                             LoginStartManager::autostartEntryPath()}) {
      for (const auto& name : namesIn(path.parent_path())) contents.push_back(name);
    }
    return contents;
  }

  // What the package's postinst (`systemctl --global enable`) and a technician's `--global mask`
  // leave in the computer's configuration folder; the link names the unit inside that computer.
  void enableForEveryUser() const {
    const auto link = LoginStartManager::everyUserWantsLinkPath(systemConfig);
    fs::create_directories(link.parent_path());
    // The target is an absolute path that does not exist inside the test's world, so the link
    // dangles here.
    fs::create_symlink("/usr/lib/systemd/user/org.orvessa.Student.service", link);
  }
  void maskForEveryUser() const {
    fs::create_directories(systemConfig / "systemd/user");
    // Masking is a link to /dev/null under the unit's own name, beside the wants folder.
    fs::create_symlink("/dev/null", systemConfig / "systemd/user/org.orvessa.Student.service");
  }

  // Declared first, so the paths after it can be built from it.
  orvessa::test::TempDir world;
  fs::path systemConfig = world / "etc";
  fs::path configHome = world / "config";
  fs::path programs = world / "programs";
  // Declared after configHome, from which it takes its value.
  orvessa::test::ScopedEnvironmentVariable configHomeSetting{"XDG_CONFIG_HOME", configHome};
};

TEST_F(LoginStartManagerTest, TheUnitLivesInTheUsersSystemdFolderUnderXdgConfigHome) {
  EXPECT_EQ(LoginStartManager::unitPath(), configHome / "systemd/user/org.orvessa.Student.service");
  EXPECT_EQ(LoginStartManager::wantsLinkPath(),
            configHome / "systemd/user/graphical-session.target.wants/org.orvessa.Student.service");
  EXPECT_EQ(LoginStartManager::autostartEntryPath(),
            configHome / "autostart/org.orvessa.Student.desktop");
}

// Both an unset and a relative XDG_CONFIG_HOME fall back to the home folder's .config.
TEST_F(LoginStartManagerTest, WithoutAnAbsoluteXdgConfigHomeTheUnitLivesUnderHomeDotConfig) {
  const fs::path home = orvessa::AppPaths::home();
  ::unsetenv("XDG_CONFIG_HOME");  // the fixture puts the test's folder back afterwards
  EXPECT_EQ(LoginStartManager::unitPath(),
            home / ".config/systemd/user/org.orvessa.Student.service");
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  EXPECT_EQ(LoginStartManager::unitPath(),
            home / ".config/systemd/user/org.orvessa.Student.service");
}

TEST_F(LoginStartManagerTest, TheUnitRestartsTheProgramEveryFiveSecondsWithTheGraphicalSession) {
  const auto program = makeProgram("orvessa-student");
  ASSERT_EQ(LoginStartManager::enable(program), std::nullopt);

  using Keys = std::map<std::string, std::vector<std::string>>;
  const UnitFile unit = writtenUnit();
  // Even a plain path is written quoted.
  const std::string execStart = "\"" + program.string() + "\"";
  // The whole parsed unit is compared, so any added, missing or repeated key fails;
  // RestartPreventExitStatus=3 tells systemd not to restart after exit status 3.
  EXPECT_EQ(unit, (UnitFile{
                      {"Unit",
                       Keys{{"Description", {"Orvessa Student"}},
                            {"PartOf", {"graphical-session.target"}},
                            {"After", {"graphical-session.target"}}}},
                      {"Service",
                       Keys{{"ExecStart", {execStart}},
                            {"Restart", {"always"}},
                            {"RestartSec", {"5"}},
                            {"RestartPreventExitStatus", {"3"}}}},
                      {"Install", Keys{{"WantedBy", {"graphical-session.target"}}}},
                  }));
  // The unit must be readable by others as well as by the owner.
  EXPECT_EQ(fs::status(LoginStartManager::unitPath()).permissions() & fs::perms::others_read,
            fs::perms::others_read);
}

TEST_F(LoginStartManagerTest, EnableLinksTheUnitIntoTheGraphicalSessionAsSystemctlEnableWould) {
  ASSERT_EQ(LoginStartManager::enable(makeProgram("orvessa-student")), std::nullopt);
  const auto link = LoginStartManager::wantsLinkPath();
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), LoginStartManager::unitPath());
}

// The entry starts the unit instead of the program, so a desktop that honours both autostart and
// the unit still gets one instance.
TEST_F(LoginStartManagerTest, TheAutostartEntryStartsTheUnitSoTheProgramNeverRunsTwice) {
  ASSERT_EQ(LoginStartManager::enable(makeProgram("orvessa-student")), std::nullopt);
  const auto path = LoginStartManager::autostartEntryPath();
  const auto entry = orvessa::DesktopEntry::load(path);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->type, "Application");
  EXPECT_FALSE(entry->hidden);
  const auto exec = orvessa::DesktopExecLine::parse(entry->exec, *entry);
  EXPECT_EQ(exec.error, "");
  EXPECT_EQ(exec.arguments, (std::vector<std::string>{"systemctl", "--user", "start",
                                                      "org.orvessa.Student.service"}));
  // Desktops without systemctl skip the entry instead of failing at every login.
  EXPECT_NE(readFile(path).find("\nTryExec=systemctl\n"), std::string::npos);
}

TEST_F(LoginStartManagerTest, IsEnabledExactlyWhileTheUnitFileExists) {
  EXPECT_FALSE(LoginStartManager::isEnabled());
  ASSERT_EQ(LoginStartManager::enable(makeProgram("orvessa-student")), std::nullopt);
  EXPECT_TRUE(LoginStartManager::isEnabled());
  LoginStartManager::disable();
  EXPECT_FALSE(LoginStartManager::isEnabled());
}

// Only the unit file's presence counts, not the program it names.
TEST_F(LoginStartManagerTest, AUnitWrittenByAnotherCopyOfTheProgramCountsAsEnabled) {
  writeFile(LoginStartManager::unitPath(), "[Service]\nExecStart=/elsewhere/orvessa-student\n");
  EXPECT_TRUE(LoginStartManager::isEnabled());
}

// The folder name sets show that no temporary file survives either write.
TEST_F(LoginStartManagerTest, EnablingTwiceWritesIdenticalFilesAndLeavesNoTemporaryBehind) {
  const auto program = makeProgram("orvessa-student");
  ASSERT_EQ(LoginStartManager::enable(program), std::nullopt);
  const auto first = everythingWritten();
  ASSERT_EQ(LoginStartManager::enable(program), std::nullopt);
  EXPECT_EQ(everythingWritten(), first);
  EXPECT_EQ(namesIn(LoginStartManager::unitPath().parent_path()),
            (std::set<std::string>{"org.orvessa.Student.service",
                                   "graphical-session.target.wants"}));
  EXPECT_EQ(namesIn(LoginStartManager::wantsLinkPath().parent_path()),
            std::set<std::string>{"org.orvessa.Student.service"});
  EXPECT_EQ(namesIn(LoginStartManager::autostartEntryPath().parent_path()),
            std::set<std::string>{"org.orvessa.Student.desktop"});
}

TEST_F(LoginStartManagerTest, DisableRemovesTheUnitItsLinkAndTheAutostartEntryAndNothingElse) {
  ASSERT_EQ(LoginStartManager::enable(makeProgram("orvessa-student")), std::nullopt);
  const auto otherUnit = LoginStartManager::unitPath().parent_path() / "other.service";
  const auto otherEntry = LoginStartManager::autostartEntryPath().parent_path() / "other.desktop";
  writeFile(otherUnit, "[Service]\n");
  writeFile(otherEntry, "[Desktop Entry]\n");

  LoginStartManager::disable();

  // symlink_status so that a dangling link left behind would still be seen.
  EXPECT_FALSE(fs::exists(fs::symlink_status(LoginStartManager::unitPath())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(LoginStartManager::wantsLinkPath())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(LoginStartManager::autostartEntryPath())));
  EXPECT_TRUE(fs::exists(otherUnit));
  EXPECT_TRUE(fs::exists(otherEntry));
}

// Disable creates no folders on its way.
TEST_F(LoginStartManagerTest, DisableWhenNothingIsThereDoesNothingAndReportsNothing) {
  LoginStartManager::disable();
  EXPECT_FALSE(fs::exists(configHome));
  EXPECT_FALSE(LoginStartManager::isEnabled());
}

TEST_F(LoginStartManagerTest, AProgramThatCannotBeFoundIsTheSpecsErrorAndNothingIsWritten) {
  const auto folder = programs / "a-folder";
  fs::create_directories(folder);
  // An empty path, a missing file and a folder each count as no executable.
  for (const fs::path& missing : {fs::path(), programs / "not-there", fs::path(folder)}) {
    const auto error = LoginStartManager::enable(missing);
    ASSERT_TRUE(error.has_value()) << missing;
    EXPECT_EQ(error->which(), Error::Case::noExecutable);
    EXPECT_EQ(error->description(), "無法定位 App 可執行檔");
  }
  EXPECT_FALSE(LoginStartManager::isEnabled());
  EXPECT_FALSE(fs::exists(LoginStartManager::wantsLinkPath()));
  EXPECT_FALSE(fs::exists(LoginStartManager::autostartEntryPath()));
}

TEST_F(LoginStartManagerTest, WithoutAPathTheRunningProgramStartsAtLogin) {
  // With no argument the program resolved from /proc/self/exe is written.
  ASSERT_EQ(LoginStartManager::enable(), std::nullopt);
  const auto command = commandOf(writtenExecStart());
  ASSERT_TRUE(command.has_value()) << writtenExecStart();
  EXPECT_EQ(command->program, fs::canonical("/proc/self/exe").string());
}

TEST_F(LoginStartManagerTest, ARelativeOrRoundaboutPathIsWrittenAsTheProgramsOwnPath) {
  const auto program = makeProgram("orvessa-student");
  fs::create_directories(programs / "sub");
  // "sub/.." and "." must vanish, leaving the canonical path.
  const fs::path roundabout = programs / "sub" / ".." / "." / "orvessa-student";
  ASSERT_EQ(LoginStartManager::enable(roundabout), std::nullopt);
  EXPECT_EQ(writtenExecStart(), "\"" + program.string() + "\"");
}

// The path of each program is data: whatever its characters, systemd runs exactly that file,
// with its path as the one argument (argv[0]).
struct HostileName {
  // Written into a file of this name inside the programs folder.
  const char* name;
  const char* escaped;  // the name as it stands in the ExecStart= value
  // True where the name holds "$": the program word keeps it single and a separate argv[0] word
  // doubles it.
  bool argumentZeroGivenApart = false;  // the "@program argv0" form
};

// '%' is doubled wherever it appears, spaces, ';', '=' and leading signs stay literal inside the
// quotes, and bytes outside printable ASCII are written as \xNN escapes.
const HostileName hostileNames[] = {
    {"plain", "plain"},
    {"two  spaces", "two  spaces"},
    {"semi;colon", "semi;colon"},
    {"percent%n%%", "percent%%n%%%%"},
    {"dollar$HOME", "dollar$HOME", true},
    {"brace${HOME}", "brace${HOME}", true},
    {"-dash @at +plus !bang", "-dash @at +plus !bang"},
    {"ExecStartPre=evil", "ExecStartPre=evil"},
    {"\xe4\xb8\xad\xe6\x96\x87 \xe5\x90\x8d", "\\xe4\\xb8\\xad\\xe6\\x96\\x87 \\xe5\\x90\\x8d"},
    {"not-utf8-\xff", "not-utf8-\\xff"},
};

TEST_F(LoginStartManagerTest, AHostileProgramPathStaysOneLiteralPath) {
  // Precondition: the temporary folder's own path needs no escaping, so the expected word can be
  // built by joining it with the escaped name.
  ASSERT_EQ(programs.string().find_first_of("%$\"'\\ \x7f"), std::string::npos) << programs;
  for (const auto& hostile : hostileNames) {
    SCOPED_TRACE(hostile.name);
    const auto program = makeProgram(hostile.name);
    ASSERT_EQ(LoginStartManager::enable(program), std::nullopt);

    const std::string execStart = writtenExecStart();
    const std::string programWord = "\"" + programs.string() + "/" + hostile.escaped + "\"";
    if (hostile.argumentZeroGivenApart) {
      std::string argumentZero = programWord;
      // Each "$" found gets another inserted before it, and the search skips both; "a$b" becomes
      // "a$$b".
      for (std::size_t at = 0; (at = argumentZero.find('$', at)) != std::string::npos; at += 2) {
        argumentZero.insert(at, "$");
      }
      EXPECT_EQ(execStart, "@" + programWord + " " + argumentZero);
    } else {
      EXPECT_EQ(execStart, programWord);
    }
    // Read back with the independent interpreter: the program and its single argument must be
    // exactly the file made.
    const auto command = commandOf(execStart);
    ASSERT_TRUE(command.has_value()) << execStart;
    EXPECT_EQ(command->program, program.string());
    EXPECT_EQ(command->arguments, std::vector<std::string>{program.string()});
  }
}

// Names systemd refuses as a program to run, however escaped.
const char* const refusedNames[] = {
    "double\"quote", "single'quote", "back\\slash", "new\nline", "tab\there", "delete\x7f",
    "line\nExecStartPre=/bin/evil",
};

// Each refused name gives the same error and leaves no unit, link or entry behind.
TEST_F(LoginStartManagerTest, AProgramPathSystemdCannotRunIsRefusedAndNothingIsWritten) {
  for (const char* name : refusedNames) {
    SCOPED_TRACE(name);
    const auto error = LoginStartManager::enable(makeProgram(name));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->which(), Error::Case::unsupportedExecutablePath);
    EXPECT_EQ(error->description(),
              "App 可執行檔的路徑含有 systemd 不接受的字元（引號、反斜線或控制字元），"
              "請將 App 移到其他資料夾後再試");
    EXPECT_FALSE(LoginStartManager::isEnabled());
    EXPECT_FALSE(fs::exists(LoginStartManager::wantsLinkPath()));
    EXPECT_FALSE(fs::exists(LoginStartManager::autostartEntryPath()));
  }
}

// The folder is read-only, so systemd/user cannot be created inside it; the error names that
// folder with the system's reason.
TEST_F(LoginStartManagerTest, AnUnwritableConfigFolderIsReportedWithTheFolderAndTheReason) {
  fs::create_directories(configHome);
  writeFile(configHome / "users-own.conf", "mine");
  fs::permissions(configHome, fs::perms::owner_read | fs::perms::owner_exec);
  const auto program = makeProgram("orvessa-student");

  std::optional<Error> error;
  orvessa::test::runWithoutPrivileges([&] { error = LoginStartManager::enable(program); });

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->which(), Error::Case::fileNotWritten);
  EXPECT_EQ(error->description(),
            "無法寫入登入啟動設定 " + (configHome / "systemd/user").string() +
                "：Permission denied");
  // The user's own file stays, and nothing else is added.
  EXPECT_EQ(namesIn(configHome), std::set<std::string>{"users-own.conf"});
  EXPECT_EQ(readFile(configHome / "users-own.conf"), "mine");
  EXPECT_FALSE(LoginStartManager::isEnabled());
}

TEST_F(LoginStartManagerTest, AFailedEnableLeavesTheUsersPreviousFilesAsTheyWere) {
  ASSERT_EQ(LoginStartManager::enable(makeProgram("first-install")), std::nullopt);
  const auto before = everythingWritten();
  // The entry and the link can be replaced; the unit, written last, cannot.
  fs::permissions(LoginStartManager::unitPath().parent_path(),
                  fs::perms::owner_read | fs::perms::owner_exec);
  const auto program = makeProgram("second-install");

  std::optional<Error> error;
  orvessa::test::runWithoutPrivileges([&] { error = LoginStartManager::enable(program); });

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->which(), Error::Case::fileNotWritten);
  EXPECT_EQ(error->description(), "無法寫入登入啟動設定 " +
                                      LoginStartManager::unitPath().string() +
                                      "：Permission denied");
  // The entry and link are put back exactly as they were before the failed attempt.
  EXPECT_EQ(everythingWritten(), before);
  EXPECT_NE(readFile(LoginStartManager::unitPath()).find("first-install"), std::string::npos);
}

// The wants folder exists inside the read-only unit folder, so the link and entry can be written
// while the unit cannot.
TEST_F(LoginStartManagerTest, WhenTheUnitCannotBeWrittenTheEntryAndLinkItAddedGoAgain) {
  const auto unitFolder = LoginStartManager::unitPath().parent_path();
  fs::create_directories(LoginStartManager::wantsLinkPath().parent_path());
  fs::permissions(unitFolder, fs::perms::owner_read | fs::perms::owner_exec);
  const auto program = makeProgram("orvessa-student");

  std::optional<Error> error;
  orvessa::test::runWithoutPrivileges([&] { error = LoginStartManager::enable(program); });

  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description(), "無法寫入登入啟動設定 " +
                                      LoginStartManager::unitPath().string() +
                                      "：Permission denied");
  // Both the link and the entry written in the attempt are removed again, while the already
  // existing wants folder stays.
  EXPECT_EQ(namesIn(unitFolder), std::set<std::string>{"graphical-session.target.wants"});
  EXPECT_EQ(namesIn(LoginStartManager::wantsLinkPath().parent_path()), std::set<std::string>{});
  EXPECT_EQ(namesIn(LoginStartManager::autostartEntryPath().parent_path()),
            std::set<std::string>{});
}

// systemd itself, where it is installed: `systemd-analyze verify` reads the unit as the user
// manager would, and fails when the program it names is not an executable file, so it also
// proves that the escaped path leads to exactly the program; `systemctl --user is-enabled` reads
// the folders as a login would. Both work without a running user manager; a machine without
// them skips these tests.
std::optional<std::string> installedTool(const char* name) {
  // Looks only in these three folders, in this order, and takes the first file the process may
  // execute; PATH is not used.
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path tool = fs::path(folder) / name;
    if (::access(tool.c_str(), X_OK) == 0) return tool.string();
  }
  return std::nullopt;
}

TEST_F(LoginStartManagerTest, ThePackageStartsTheStudentForEveryUserWhileItsLinkIsThereUnmasked) {
  EXPECT_EQ(LoginStartManager::everyUserWantsLinkPath(),
            "/etc/systemd/user/graphical-session.target.wants/org.orvessa.Student.service");
  // Neither nothing at all nor a mask alone counts.
  EXPECT_FALSE(LoginStartManager::isEnabledForEveryUser(systemConfig));
  maskForEveryUser();
  EXPECT_FALSE(LoginStartManager::isEnabledForEveryUser(systemConfig));
  enableForEveryUser();
  // A mask wins over the link.
  EXPECT_FALSE(LoginStartManager::isEnabledForEveryUser(systemConfig)) << "masked";
  fs::remove(systemConfig / "systemd/user/org.orvessa.Student.service");
  // The link dangles here (it names the unit inside the computer it was made for): it counts.
  EXPECT_TRUE(LoginStartManager::isEnabledForEveryUser(systemConfig));
}

TEST_F(LoginStartManagerTest, WhileThePackageStartsItThePackagesSwitchShowsOnAndRefusesBothWays) {
  enableForEveryUser();
  // For a package installation enabled for every user, the switch reads as on and turns both ways
  // are refused with one message.
  const auto startAtLogin =
      LoginStartManager::windowSwitch(orvessa::Installation::Kind::package, systemConfig);
  EXPECT_TRUE(startAtLogin.isEnabled());
  const std::string refusal = Error::startedForEveryUser().description();
  EXPECT_NE(refusal.find("安裝套件已為所有使用者設定"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("systemctl --global disable org.orvessa.Student.service"),
            std::string::npos)
      << refusal;
  EXPECT_EQ(startAtLogin.disable(), refusal);
  EXPECT_EQ(startAtLogin.enable(), refusal);
  // Nothing of the user's written, the package's link untouched, the switch still on.
  EXPECT_FALSE(fs::exists(configHome));
  EXPECT_TRUE(LoginStartManager::isEnabledForEveryUser(systemConfig));
  EXPECT_TRUE(startAtLogin.isEnabled());
}

// Where the package does not start it (never enabled, or disabled or masked by a technician), and
// for a per-user tree whatever the package does, the switch is the user's own unit as ever.
TEST_F(LoginStartManagerTest, OtherwiseTheSwitchIsTheUsersOwnUnit) {
  using Kind = orvessa::Installation::Kind;
  // Whether the package's link and its mask exist before the switch is made.
  struct Case {
    const char* name;
    Kind kind;
    bool packageLink;
    bool packageMask;
  };
  for (const Case& each : {Case{"package, not enabled for every user", Kind::package, false, false},
                           Case{"package, masked for every user", Kind::package, true, true},
                           Case{"per-user tree, package enabled", Kind::perUserTree, true, false}}) {
    SCOPED_TRACE(each.name);
    // Each case starts from empty configuration folders.
    fs::remove_all(systemConfig);
    fs::remove_all(configHome);
    if (each.packageLink) enableForEveryUser();
    if (each.packageMask) maskForEveryUser();
    const auto startAtLogin = LoginStartManager::windowSwitch(each.kind, systemConfig);
    EXPECT_FALSE(startAtLogin.isEnabled());
    EXPECT_EQ(startAtLogin.enable(), std::nullopt);
    EXPECT_TRUE(fs::exists(LoginStartManager::unitPath()));
    EXPECT_TRUE(startAtLogin.isEnabled());
    EXPECT_EQ(startAtLogin.disable(), std::nullopt);
    EXPECT_FALSE(fs::exists(fs::symlink_status(LoginStartManager::unitPath())));
    EXPECT_FALSE(startAtLogin.isEnabled());
    // The user's disable leaves the package's link exactly as the case made it.
    EXPECT_EQ(fs::exists(fs::symlink_status(LoginStartManager::everyUserWantsLinkPath(systemConfig))),
              each.packageLink);
  }
}

class LoginStartManagerSystemdTest : public LoginStartManagerTest {
 protected:
  // mkdir then permissions replace the mode with owner-only access, as a user runtime folder has.
  void SetUp() override {
    fs::create_directories(runtimeFolder);
    fs::permissions(runtimeFolder, fs::perms::owner_all);
  }

  // --man=no keeps verify from looking up manual pages.
  ToolResult verify() const {
    return runTool({*systemdAnalyze, "verify", "--user", "--man=no",
                    LoginStartManager::unitPath().string()},
                   true);
  }

  ToolResult isEnabledBySystemctl() const {
    return runTool({*systemctl, "--user", "is-enabled", "org.orvessa.Student.service"}, true);
  }

  // The user manager's runtime folder: the tools need one and must not use the real one.
  fs::path runtimeFolder = world / "runtime";
  orvessa::test::ScopedEnvironmentVariable runtimeFolderSetting{"XDG_RUNTIME_DIR", runtimeFolder};
  std::optional<std::string> systemdAnalyze = installedTool("systemd-analyze");
  std::optional<std::string> systemctl = installedTool("systemctl");
};

// An empty output means systemd gave not even a warning for the unit.
TEST_F(LoginStartManagerSystemdTest, SystemdAcceptsTheUnitAndFindsEachHostileProgram) {
  if (!systemdAnalyze) {
    GTEST_SKIP() << "systemd-analyze is not installed; the unit is checked by parsing only";
  }
  for (const auto& hostile : hostileNames) {
    SCOPED_TRACE(hostile.name);
    ASSERT_EQ(LoginStartManager::enable(makeProgram(hostile.name)), std::nullopt);
    const auto run = verify();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
  }
}

TEST_F(LoginStartManagerSystemdTest, SystemdRefusesTheProgramPathsThatEnableRefuses) {
  if (!systemdAnalyze) GTEST_SKIP() << "systemd-analyze is not installed; nothing to compare with";
  // The best escaping there is, written by hand: the refusal is systemd's, not ours.
  for (const char* name : {"double\"quote", "single'quote", "back\\slash"}) {
    SCOPED_TRACE(name);
    std::string escaped;
    // Backslash before each quote and backslash, then the whole path quoted, so the only objection
    // left is systemd's own.
    for (const char character : (programs / name).string()) {
      if (character == '"' || character == '\\') escaped += '\\';
      escaped += character;
    }
    makeProgram(name);
    // unitContents builds the unit text around the given ExecStart= value.
    writeFile(LoginStartManager::unitPath(),
              LoginStartManager::unitContents("\"" + escaped + "\""));
    const auto run = verify();
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.output.find("Executable name contains special characters"), std::string::npos)
        << run.output;
  }
}

TEST_F(LoginStartManagerSystemdTest, SystemctlSeesTheUnitEnabledAfterEnableAndNotAfterDisable) {
  if (!systemctl) GTEST_SKIP() << "systemctl is not installed; the link is checked by path only";
  ASSERT_EQ(LoginStartManager::enable(makeProgram("orvessa-student")), std::nullopt);
  // systemctl reads the link enable made as enabled.
  EXPECT_EQ(isEnabledBySystemctl().output, "enabled\n");
  LoginStartManager::disable();
  const auto run = isEnabledBySystemctl();
  EXPECT_NE(run.status, 0);
  // After disable, systemctl finds no unit file at all.
  EXPECT_NE(run.output.find("No such file or directory"), std::string::npos) << run.output;
}

// The package's postinst enables the unit as `systemctl --global enable` does, and a technician
// disables or masks it with systemctl: what systemctl writes is what the switch reads.
TEST_F(LoginStartManagerSystemdTest, SystemctlsGlobalEnableDisableAndMaskAreWhatTheSwitchReads) {
  if (!systemctl) GTEST_SKIP() << "systemctl is not installed; the link is checked by path only";
  // A separate root stands for the computer, so systemctl writes into the test's world and not the
  // real /etc.
  const fs::path computer = world / "computer";
  writeFile(computer / "usr/lib/systemd/user/org.orvessa.Student.service",
            LoginStartManager::unitContents("/usr/bin/orvessa-student"));
  // Runs one global systemctl verb on the unit inside that root and expects success.
  const auto globally = [&](const char* verb) {
    const auto run = runTool({*systemctl, "--root=" + computer.string(), "--global", verb,
                              "org.orvessa.Student.service"},
                             true);
    EXPECT_EQ(run.status, 0) << verb << ": " << run.output;
  };
  const fs::path etc = computer / "etc";
  EXPECT_FALSE(LoginStartManager::isEnabledForEveryUser(etc));
  globally("enable");
  // Each verb's effect on that root's etc folder must match what isEnabledForEveryUser reports.
  EXPECT_TRUE(LoginStartManager::isEnabledForEveryUser(etc));
  globally("mask");
  EXPECT_FALSE(LoginStartManager::isEnabledForEveryUser(etc));
  globally("unmask");
  EXPECT_TRUE(LoginStartManager::isEnabledForEveryUser(etc));
  globally("disable");
  EXPECT_FALSE(LoginStartManager::isEnabledForEveryUser(etc));
}

}  // namespace

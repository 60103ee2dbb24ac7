/*
 * Checks that FileWipeManager empties the Documents and Downloads folders under a home folder and
 * reports what it did as one string joined by " | ". The tests cover hidden entries and links that
 * lead outside. They also cover folders that cannot be listed, a tree deeper than PATH_MAX under a
 * tight descriptor limit, and an entry an unprivileged user cannot remove. The expected numbers
 * show that each count covers only the top-level entries of a folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempDir.h"
#include "support/WithoutPrivileges.h"
#include "system/FileWipeManager.h"

namespace {

namespace fs = std::filesystem;
using orvessa::FileWipeManager;

void writeFile(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

bool isEmptyFolder(const fs::path& path) {
  // Because symlink_status is used, a link to a folder fails this check even when its target is
  // empty.
  return fs::is_directory(fs::symlink_status(path)) && fs::is_empty(path);
}

// Runs the wipe the way an ordinary user would: root may remove anything.
std::string wipeWithoutPrivileges(const fs::path& home) {
  std::string report;
  orvessa::test::runWithoutPrivileges([&] { report = FileWipeManager::wipeUserFolders(home); });
  return report;
}

// A chain of `depth` folders named "d" under `top`, with a file and a link to `outside` at the
// bottom. Made through descriptors: the path to the bottom is longer than PATH_MAX.
void makeDeepTree(const fs::path& top, int depth, const fs::path& outside) {
  int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(folder, "d", 0700), 0);
    // Each level is opened relative to the one above, which is then closed. No more than two
    // descriptors are held at once, and no long path is ever built.
    const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    ASSERT_GE(next, 0);
    folder = next;
  }
  ::close(::openat(folder, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(::symlinkat(outside.c_str(), folder, "way-out"), 0);
  ::close(folder);
}

int highestOpenDescriptor() {
  int highest = -1;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// Runs the wipe in a child process that may open only `spare` descriptors more than it has, and
// returns its report. A wipe that needed more would fail with "Too many open files".
std::string wipeWithSpareDescriptors(const fs::path& home, int spare) {
  int reportPipe[2];
  if (::pipe2(reportPipe, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Descriptor numbers start at 0, so the highest plus one is how many numbers are in use. The
    // soft limit allows `spare` more than that.
    limit.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor() + 1 + spare);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(1);
    const std::string report = FileWipeManager::wipeUserFolders(home);
    // The child leaves with _exit, so the exit handlers and test state it inherited do not run. A
    // child that cannot lower its limit sends nothing, and the report stays empty.
    const bool sent = ::write(reportPipe[1], report.data(), report.size()) ==
                      static_cast<ssize_t>(report.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(reportPipe[1]);
  std::string report;
  char buffer[4096];
  // The parent closed its write end above, so read returns 0 once the child has exited and its
  // copy is closed.
  for (ssize_t count; (count = ::read(reportPipe[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(reportPipe[0]);
  ::waitpid(child, nullptr, 0);
  return report;
}

TEST(FileWipeManagerTest, EmptiesBothFoldersHiddenEntriesAndSubfoldersIncluded) {
  orvessa::test::TempDir home;
  writeFile(home / "Documents/report.txt");
  writeFile(home / "Documents/.hidden");
  writeFile(home / "Documents/project/notes/deep.txt");
  fs::create_directories(home / "Downloads");

  // Three top-level entries are counted: report.txt, .hidden and project. Project's contents go
  // with it but are not counted.
  EXPECT_EQ(FileWipeManager::wipeUserFolders(home.path()),
            "Documents：刪除 3 項 | Downloads：刪除 0 項 | 清空完成：共刪除 3 項");
  EXPECT_TRUE(isEmptyFolder(home / "Documents"));
  EXPECT_TRUE(isEmptyFolder(home / "Downloads"));
}

TEST(FileWipeManagerTest, AFolderThatCannotBeListedIsReportedAndAddsNothing) {
  struct Case {
    const char* name;
    void (*makeDownloads)(const orvessa::test::TempDir& home, const fs::path& outside);
  };
  const Case cases[] = {
      {"missing", [](const orvessa::test::TempDir&, const fs::path&) {}},
      {"a plain file", [](const orvessa::test::TempDir& home,
                          const fs::path&) { writeFile(home / "Downloads"); }},
      {"a link to a folder outside",
       [](const orvessa::test::TempDir& home, const fs::path& outside) {
         fs::create_directory_symlink(outside, home / "Downloads");
       }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    orvessa::test::TempDir home;
    orvessa::test::TempDir outside;
    writeFile(outside / "keep.txt");
    writeFile(home / "Documents/one.txt");
    testCase.makeDownloads(home, outside.path());

    // In all three cases Downloads is reported unreadable and adds nothing. The folder outside
    // keeps its file.
    EXPECT_EQ(FileWipeManager::wipeUserFolders(home.path()),
              "Documents：刪除 1 項 | Downloads：無法讀取（可能不存在或無權限） | "
              "清空完成：共刪除 1 項");
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  }
}

TEST(FileWipeManagerTest, LinksAreRemovedAsLinksAndNothingOutsideIsTouched) {
  orvessa::test::TempDir home;
  orvessa::test::TempDir outside;
  writeFile(outside / "secret.txt", "keep me");
  writeFile(outside / "folder/inner.txt", "keep me too");
  fs::create_directories(home / "Documents");
  fs::create_symlink(outside / "secret.txt", home / "Documents/file-link");
  fs::create_directory_symlink(outside / "folder", home / "Documents/folder-link");
  fs::create_symlink(outside / "gone", home / "Documents/dangling-link");
  fs::create_directories(home / "Downloads/nested");
  fs::create_directory_symlink(outside / "folder", home / "Downloads/nested/deeper-link");

  // Each link counts as one entry and is removed without being followed. In Downloads, the nested
  // link goes with its folder, and that folder is the one entry counted.
  EXPECT_EQ(FileWipeManager::wipeUserFolders(home.path()),
            "Documents：刪除 3 項 | Downloads：刪除 1 項 | 清空完成：共刪除 4 項");
  EXPECT_TRUE(isEmptyFolder(home / "Documents"));
  EXPECT_TRUE(isEmptyFolder(home / "Downloads"));
  EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  EXPECT_TRUE(fs::exists(outside / "folder/inner.txt"));
}

TEST(FileWipeManagerTest, AFolderFiveThousandLevelsDeepIsEmptiedWithAFewDescriptors) {
  orvessa::test::TempDir home;
  orvessa::test::TempDir outside;
  writeFile(outside / "keep.txt");
  fs::create_directories(home / "Documents");
  fs::create_directories(home / "Downloads");
  makeDeepTree(home / "Documents", 5000, outside.path());

  // Only the top "d" is counted, and eight spare descriptors are enough for 5000 levels. The link
  // at the bottom is removed while its target stays.
  EXPECT_EQ(wipeWithSpareDescriptors(home.path(), 8),
            "Documents：刪除 1 項 | Downloads：刪除 0 項 | 清空完成：共刪除 1 項");
  EXPECT_TRUE(isEmptyFolder(home / "Documents"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(FileWipeManagerTest, AnEntryThatCannotBeRemovedIsCountedAndDescribed) {
  orvessa::test::TempDir home;
  writeFile(home / "Documents/ordinary.txt");
  writeFile(home / "Documents/locked/held.txt");
  fs::create_directories(home / "Downloads");
  // Read and search only, so held.txt can be found but not removed, and locked therefore cannot be
  // removed either.
  fs::permissions(home / "Documents/locked", fs::perms::owner_read | fs::perms::owner_exec);

  const auto report = wipeWithoutPrivileges(home.path());
  // Write permission is given back so that the temporary folder can be removed afterwards.
  fs::permissions(home / "Documents/locked", fs::perms::owner_all);

  // The failure comes first in the report, with the entry's name and the system error, before the
  // per-folder counts.
  EXPECT_EQ(report,
            "刪除失敗：locked（Permission denied） | Documents：刪除 1 項，失敗 1 項 | "
            "Downloads：刪除 0 項 | 清空完成：共刪除 1 項，1 項失敗（詳見日誌）");
  EXPECT_TRUE(fs::exists(home / "Documents/locked/held.txt"));
  EXPECT_FALSE(fs::exists(home / "Documents/ordinary.txt"));
}

TEST(FileWipeManagerTest, WipesTheHomeFolderOfTheCurrentUser) {
  // The test program points HOME at a temporary folder of its own.
  const fs::path home = std::getenv("HOME");
  writeFile(home / "Documents/homework.txt");
  // The call without a folder works on HOME. Nothing here makes Downloads, so it is reported
  // unreadable.
  EXPECT_EQ(FileWipeManager::wipeUserFolders(),
            "Documents：刪除 1 項 | Downloads：無法讀取（可能不存在或無權限） | "
            "清空完成：共刪除 1 項");
}

}  // namespace

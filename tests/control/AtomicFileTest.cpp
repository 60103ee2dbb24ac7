/*
 * Checks AtomicFile's replacement of a name with new file contents or a symlink: exact bytes, mode
 * less the umask, and no leftover temporary in the folder. It also checks that a failed write or a
 * folder in the way leaves the old entry untouched. A result that converts to false means success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "control/AtomicFile.h"
#include "support/TempDir.h"
#include "support/WithoutPrivileges.h"

namespace {

namespace fs = std::filesystem;
namespace AtomicFile = orvessa::AtomicFile;

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Lists every entry of the folder, so a temporary left behind by a replacement makes the set
// differ from the single expected name.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(AtomicFileTest, ANewFileHoldsExactlyTheBytesWithTheModeLessTheUmask) {
  orvessa::test::TempDir folder;
  // The explicit length keeps the embedded NUL: 9 bytes of text and newline, the NUL, 6 letters
  // and the 0xff byte make 17.
  const std::string bytes("line one\n\0binary\xff", 17);
  // With umask 022 the requested 0666 becomes 0644, that is owner read and write, group and others
  // read only, which is what is checked below.
  const mode_t previousMask = ::umask(022);
  EXPECT_FALSE(AtomicFile::replaceContents(folder / "file", bytes, 0666));
  ::umask(previousMask);
  EXPECT_EQ(readFile(folder / "file"), bytes);
  EXPECT_EQ(fs::status(folder / "file").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"file"});
}

TEST(AtomicFileTest, ReplacingAFileLeavesOnlyTheNewContents) {
  orvessa::test::TempDir folder;
  // The old text is longer than the new one, so any leftover tail of it would show in the
  // read-back.
  std::ofstream(folder / "file") << "a much longer old text than the new one";
  EXPECT_FALSE(AtomicFile::replaceContents(folder / "file", "new", 0600));
  EXPECT_EQ(readFile(folder / "file"), "new");
  EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"file"});
}

TEST(AtomicFileTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  orvessa::test::TempDir folder;
  std::ofstream(folder / "file") << "old";
  // With read and execute only, no new entry can be created in the folder, so the write fails
  // before any rename.
  fs::permissions(folder.path(), fs::perms::owner_read | fs::perms::owner_exec);
  std::error_code error;
  orvessa::test::runWithoutPrivileges(
      [&] { error = AtomicFile::replaceContents(folder / "file", "new", 0600); });
  // Full permissions are restored right after the call, so the checks and the folder's removal run
  // with normal access.
  fs::permissions(folder.path(), fs::perms::owner_all);
  EXPECT_EQ(error, std::errc::permission_denied);
  EXPECT_EQ(readFile(folder / "file"), "old");
  EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"file"});
}

TEST(AtomicFileTest, ALinkReplacesWhateverHadItsName) {
  orvessa::test::TempDir folder;
  std::ofstream(folder / "name") << "a file";
  // The target does not need to exist; the second call replaces a symlink with another.
  EXPECT_FALSE(AtomicFile::replaceWithSymlink(folder / "name", "/some/target"));
  ASSERT_TRUE(fs::is_symlink(folder / "name"));
  EXPECT_EQ(fs::read_symlink(folder / "name"), "/some/target");
  EXPECT_FALSE(AtomicFile::replaceWithSymlink(folder / "name", "/another/target"));
  EXPECT_EQ(fs::read_symlink(folder / "name"), "/another/target");
  EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"name"});
}

TEST(AtomicFileTest, AFolderInTheWayIsAnErrorAndStaysAsItWas) {
  orvessa::test::TempDir folder;
  fs::create_directories(folder / "name" / "inside");
  // Both calls return an error when a non-empty folder holds the name, and the folder and its
  // contents stay.
  EXPECT_TRUE(AtomicFile::replaceContents(folder / "name", "bytes", 0600));
  EXPECT_TRUE(AtomicFile::replaceWithSymlink(folder / "name", "/target"));
  EXPECT_TRUE(fs::is_directory(folder / "name" / "inside"));
  EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"name"});
}

}  // namespace

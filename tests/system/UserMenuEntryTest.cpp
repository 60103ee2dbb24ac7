#include "system/UserMenuEntry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/ScopedEnvironmentVariable.h"
#include "support/TempDir.h"
#include "system/DesktopEntry.h"
#include "system/DesktopExecLine.h"

namespace orvessa::test {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class UserMenuEntryTest : public ::testing::Test {
 protected:
  Installation tree(const fs::path& root) const {
    return {.kind = Installation::Kind::perUserTree, .root = root};
  }

  TempDir home;
  ScopedEnvironmentVariable dataHome{"XDG_DATA_HOME", (home.path() / "data").string()};
};

TEST_F(UserMenuEntryTest, ATreeAnywhereIsInTheMenuByTheFullPathOfItsProgram) {
  // The user's home may hold any character a file name may; the entry must still name it.
  for (const std::string folder :
       {"Orvessa", "my trees/Orvessa", "it's \"$HOME\"/`x`/100% \\ ok/Orvessa"}) {
    SCOPED_TRACE(folder);
    const auto root = home.path() / "data/orvessa" / folder;
    EXPECT_EQ(UserMenuEntry::refresh(tree(root)), std::nullopt);
    const auto text = readFile(UserMenuEntry::path());
    const auto entry = DesktopEntry::parse(text, UserMenuEntry::path());
    ASSERT_TRUE(entry);
    const auto command = DesktopExecLine::parse(entry->exec, *entry);
    EXPECT_EQ(command.error, "");
    EXPECT_EQ(command.arguments, std::vector<std::string>{(root / "bin/orvessa-student").string()});
    EXPECT_EQ(entry->icon,
              (root / "share/icons/hicolor/scalable/apps/org.orvessa.Student.svg").string());
    EXPECT_EQ(entry->type, "Application");
  }
  EXPECT_EQ(UserMenuEntry::path(), home.path() / "data/applications/org.orvessa.Student.desktop");
}

TEST_F(UserMenuEntryTest, SaysWhatThePackagedEntrySays) {
  const auto text = *UserMenuEntry::contents("/t/Orvessa");
  std::ifstream packaged(fs::path(ORVESSA_SOURCE_DIR) / "packaging/org.orvessa.Student.desktop.in");
  std::string line;
  int compared = 0;
  while (std::getline(packaged, line)) {
    if (line.starts_with("Exec=") || line.starts_with("Icon=")) continue;
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line;
    ++compared;
  }
  EXPECT_GE(compared, 8);
}

TEST_F(UserMenuEntryTest, RewritesOnlyItsOwnEntryAndOnlyForATree) {
  const auto entry = UserMenuEntry::path();
  // A package has its entry in /usr/share/applications.
  EXPECT_EQ(UserMenuEntry::refresh({.kind = Installation::Kind::package, .root = "/usr"}),
            std::nullopt);
  EXPECT_FALSE(fs::exists(entry));

  // An entry written for a tree that has moved is replaced.
  const auto moved = home.path() / "data/orvessa/Orvessa";
  UserMenuEntry::refresh(tree(home.path() / "data/orvessa/Old"));
  UserMenuEntry::refresh(tree(moved));
  EXPECT_EQ(readFile(entry), *UserMenuEntry::contents(moved));

  // One the user wrote (here, to keep the student out of the menu) stays as it is.
  const std::string own = "[Desktop Entry]\nType=Application\nHidden=true\n";
  std::ofstream(entry) << own;
  EXPECT_EQ(UserMenuEntry::refresh(tree(moved)), std::nullopt);
  EXPECT_EQ(readFile(entry), own);

  // A path no entry can hold is said, and nothing is written.
  fs::remove(entry);
  const auto refused = UserMenuEntry::refresh(tree(home.path() / "data/orvessa/line\nbreak"));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("cannot be written in a desktop entry"), std::string::npos);
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace orvessa::test

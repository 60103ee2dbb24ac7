/*
 * Checks how an Exec line is split into arguments and how its quoting and field codes are handled.
 * It also checks which lines are refused, and how DesktopEntry reads the main group of a desktop
 * file with its string escapes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/DesktopEntry.h"
#include "system/DesktopExecLine.h"

namespace {

using orvessa::DesktopEntry;
using orvessa::DesktopExecLine;
using Arguments = std::vector<std::string>;

// Supplies what %k, %c and %i expand to: the file's location, the name and the icon.
DesktopEntry sampleEntry(std::string icon = "writer-icon") {
  DesktopEntry entry;
  entry.location = "/usr/share/applications/writer.desktop";
  entry.name = "Writer";
  entry.icon = std::move(icon);
  return entry;
}

TEST(DesktopExecLineTest, SplitsQuotesAndExpandsFieldCodes) {
  struct Case {
    const char* exec;
    Arguments expected;
  };
  // The file, URL and deprecated codes expand to nothing. An argument that was only such a code
  // disappears, while --file=%f keeps its text as "--file=". %i becomes two arguments.
  const Case cases[] = {
      {"writer --new %U", {"writer", "--new"}},
      {"writer   a    b", {"writer", "a", "b"}},
      {R"("/opt/My Apps/writer" "two words")", {"/opt/My Apps/writer", "two words"}},
      {R"(writer "say \"hi\" \`x\` \$HOME \\ end")", {"writer", R"(say "hi" `x` $HOME \ end)"}},
      {R"(writer "")", {"writer", ""}},
      {"writer %% 100%% --file=%f", {"writer", "%", "100%", "--file="}},
      {"writer %i", {"writer", "--icon", "writer-icon"}},
      {"writer --title=%c %k", {"writer", "--title=Writer",
                                "/usr/share/applications/writer.desktop"}},
      {"writer %d %D %n %N %v %m %F", {"writer"}},
      // Blanks, semicolons and dollar signs are plain characters: there is no shell.
      {"writer ;reboot $(id)", {"writer", ";reboot", "$(id)"}},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.exec);
    const auto line = DesktopExecLine::parse(testCase.exec, sampleEntry());
    EXPECT_EQ(line.error, "");
    EXPECT_EQ(line.arguments, testCase.expected);
  }
}

TEST(DesktopExecLineTest, AnIconFieldWithoutAnIconDisappears) {
  EXPECT_EQ(DesktopExecLine::parse("writer %i --x", sampleEntry("")).arguments,
            (Arguments{"writer", "--x"}));
}

TEST(DesktopExecLineTest, RefusesLinesThatAreNotValid) {
  // Refused in turn: no program at all, a line whose only word is a field code, an unterminated
  // quote, an unknown code, and a lone % at the end. A refused line carries no arguments.
  for (const char* exec : {"", "%U", R"(writer "open)", "writer %z", "writer 50%"}) {
    SCOPED_TRACE(exec);
    const auto line = DesktopExecLine::parse(exec, sampleEntry());
    EXPECT_NE(line.error, "");
    EXPECT_TRUE(line.arguments.empty());
  }
}

TEST(DesktopEntryTest, ReadsTheMainGroupWithStringEscapesAndIgnoresTheRest) {
  const auto entry = DesktopEntry::parse(
      "# a comment\n"
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Text Editor\n"
      "Name[zh_TW]=文字編輯器\n"
      "Exec = editor --title=a\\sb \"c\\\\\\\\d\"\n"
      "Path=/srv/work\n"
      "Hidden=false\n"
      "[Desktop Action new-window]\n"
      "Exec=editor --other\n"
      "Name=New Window\n",
      "/apps/editor.desktop");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->type, "Application");
  EXPECT_EQ(entry->name, "Text Editor");
  // The blanks around = are dropped and \s becomes a blank. The localized Name is not used for
  // name. The Exec in the later action group does not replace this one.
  EXPECT_EQ(entry->exec, R"(editor --title=a b "c\\d")");
  EXPECT_EQ(entry->workingDirectory, "/srv/work");
  EXPECT_FALSE(entry->hidden);
  // The string level turns \\\\ into \\, the quoting level then into one backslash.
  EXPECT_EQ(DesktopExecLine::parse(entry->exec, *entry).arguments,
            (Arguments{"editor", "--title=a", "b", R"(c\d)"}));

  EXPECT_TRUE(DesktopEntry::parse("[Desktop Entry]\nHidden=true\n", "/x")->hidden);
  // A file without a Desktop Entry group gives no entry at all.
  EXPECT_FALSE(DesktopEntry::parse("[Other]\nExec=x\n", "/x").has_value());
}

}  // namespace

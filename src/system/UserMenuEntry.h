#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "system/Installation.h"

namespace orvessa {

// The entry that puts a per-user tree's student in its user's application menu. A tree lies
// wherever its user unpacked it (under $XDG_DATA_HOME/orvessa), which no build can know; its bin/
// is on nobody's PATH, and no desktop looks for entries inside it. So the student, started from
// a tree, writes $XDG_DATA_HOME/applications/org.orvessa.Student.desktop naming its own program
// and icon by their full paths. A package installs its entry itself and gets none.
//
// The entry carries the tree it was written for (`treeKey`); one without that key is the user's
// own (a copy they edited, or one hiding the student from the menu) and is left alone. Any
// thread; blocks while it writes.
struct UserMenuEntry {
  static constexpr const char* treeKey = "X-Orvessa-Tree";

  // <dataHome>/applications/org.orvessa.Student.desktop
  static std::filesystem::path path();

  // `text` as one argument of an Exec value: in double quotes with `"`, `` ` ``, `$` and `\`
  // escaped, `%` doubled, then escaped as a desktop-entry string. None for a text with a control
  // character, which an entry cannot hold.
  static std::optional<std::string> execArgument(std::string_view text);

  // The entry for the tree at `root`; none when its paths cannot be written in an entry.
  static std::optional<std::string> contents(const std::filesystem::path& root);

  // For a per-user tree, writes the entry when it is missing or differs (an update, a moved
  // tree); nothing for a package. None, or why the entry could not be written.
  static std::optional<std::string> refresh(const Installation& installation);
};

}  // namespace orvessa

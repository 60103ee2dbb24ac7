#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvessa {

// Which desktop entries stand for an application the teacher names by its application ID
// ("org.mozilla.firefox" may be "firefox-esr" here). One entry a line, the identifier, "=" and
// one or more desktop-file IDs tried in order (blanks or commas between them):
//
//   # the browser of this lab
//   org.mozilla.firefox = firefox-esr, firefox
//
// "#" starts a comment; blank lines are skipped; identifiers match in any letter case; a later
// line for the same identifier replaces an earlier one. A line that does not read (no "=", an
// identifier or ID that is not a desktop-file ID) is skipped and its number kept, so one typing
// slip costs that line only.
struct ApplicationIDTable {
  // A table is the technician's file, not a stranger's: this much is far more than one needs.
  static constexpr std::uintmax_t maxFileBytes = 256 * 1024;
  static constexpr std::size_t maxIDsPerEntry = 16;

  std::map<std::string, std::vector<std::string>> entries;  // lower-cased identifier -> IDs
  std::vector<std::size_t> badLines;                         // 1-based line numbers
  bool unreadable = false;  // the file is there but could not be read, or is too large

  // The desktop-file IDs for `applicationID`, none when the table does not name it.
  const std::vector<std::string>* find(std::string_view applicationID) const;

  static ApplicationIDTable parse(std::string_view text);
  // A missing file is an empty table (the technician has not written one).
  static ApplicationIDTable load(const std::filesystem::path& file);

  // The common applications of a classroom, under the names their makers give them, mapped to
  // the desktop-file IDs of Debian's packages (and of the makers' own packages).
  static std::string_view builtInText();
  static const ApplicationIDTable& builtIn();
};

}  // namespace orvessa

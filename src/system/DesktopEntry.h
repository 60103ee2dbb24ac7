#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

// The keys of a desktop file's [Desktop Entry] group that launching an application needs, with
// the string escapes (\s \n \t \r \\) already resolved. Localised variants ("Name[de]") and
// other groups (desktop actions) are ignored.
struct DesktopEntry {
  std::filesystem::path location;
  std::string type;
  std::string name;
  std::string exec;
  std::string icon;
  std::string workingDirectory;  // the Path key
  bool hidden = false;           // Hidden=true: the entry counts as deleted

  // None when the text has no [Desktop Entry] group.
  static std::optional<DesktopEntry> parse(std::string_view text,
                                           const std::filesystem::path& location);
  // None when the file cannot be read or has no [Desktop Entry] group.
  static std::optional<DesktopEntry> load(const std::filesystem::path& location);
};

}  // namespace orvessa

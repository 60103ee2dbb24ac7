/*
 * Reads a desktop file into a `DesktopEntry`. `load` refuses files whose size it cannot read, or
 * that exceed 1 MiB, then reads the file whole and passes it to `parse`. `parse` walks the lines
 * and tracks whether they lie inside the [Desktop Entry] group. It copies the six keys it knows
 * after unescaping each value; a repeated key keeps its last value.
 */
#include "system/DesktopEntry.h"

#include <fstream>
#include <iterator>

namespace orvessa {
namespace {

// Desktop files are small; anything larger is not one and is not read whole.
constexpr std::uintmax_t maxDesktopFileSize = 1 << 20;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// "a\sb" becomes "a b". An unknown pair such as "\;" is kept as both characters.
std::string unescapeString(std::string_view value) {
  std::string result;
  result.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash as the last character is copied as it is.
    if (value[i] != '\\' || i + 1 == value.size()) {
      result += value[i];
      continue;
    }
    // The pair is consumed together: "\\s" yields "\" followed by "s", not a space.
    switch (const char next = value[++i]) {
      case 's': result += ' '; break;
      case 'n': result += '\n'; break;
      case 't': result += '\t'; break;
      case 'r': result += '\r'; break;
      case '\\': result += '\\'; break;
      // Not a string escape: it belongs to a later level (the Exec quoting), keep it whole.
      default: result += '\\'; result += next; break;
    }
  }
  return result;
}

}  // namespace

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text,
                                                const std::filesystem::path& location) {
  DesktopEntry entry;
  entry.location = location;
  // `inMainGroup` holds from a "[Desktop Entry]" header to the next header; `sawMainGroup`
  // remembers that one appeared at all.
  bool inMainGroup = false;
  bool sawMainGroup = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A "#" counts as a comment only at the start of a trimmed line; later on it is part of the
    // value.
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other header, such as a desktop action group, ends the main group, and a later
      // "[Desktop Entry]" starts it again.
      inMainGroup = line == "[Desktop Entry]";
      sawMainGroup = sawMainGroup || inMainGroup;
      continue;
    }
    if (!inMainGroup) continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // Keys are compared exactly, so "Name[de]" never replaces "Name".
    const auto key = trim(line.substr(0, equals));
    const auto value = unescapeString(trim(line.substr(equals + 1)));
    if (key == "Type") {
      entry.type = value;
    } else if (key == "Name") {
      entry.name = value;
    } else if (key == "Exec") {
      entry.exec = value;
    } else if (key == "Icon") {
      entry.icon = value;
    } else if (key == "Path") {
      entry.workingDirectory = value;
    } else if (key == "Hidden") {
      // Only the exact value "true" hides the entry.
      entry.hidden = value == "true";
    }
  }
  // Keys found without the group header do not make an entry.
  if (!sawMainGroup) return std::nullopt;
  return entry;
}

std::optional<DesktopEntry> DesktopEntry::load(const std::filesystem::path& location) {
  std::error_code error;
  const auto size = std::filesystem::file_size(location, error);
  // A missing file or a directory fails here, through the error code.
  if (error || size > maxDesktopFileSize) return std::nullopt;
  std::ifstream file(location, std::ios::binary);
  if (!file) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return parse(text, location);
}

}  // namespace orvessa

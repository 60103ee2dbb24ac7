/*
 * Turns the technician's table file and the built-in text into a map from a lower-cased
 * application ID to desktop-file IDs kept in their written order. `load` checks the file before
 * reading it whole and passes the text to `parse`. `parse` goes line by line, strips comments and
 * blanks, and uses `readIDs` for each right side. A line that does not read is not stored; its
 * 1-based number goes into `badLines`. `find` lower-cases its argument so that it meets the keys
 * `parse` stored lower-cased.
 */
#include "system/ApplicationIDTable.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "control/TextTrimming.h"
#include "system/AppLauncher.h"

namespace orvessa {
namespace {

// Written IDs may carry this suffix: "firefox.desktop" is stored as "firefox".
constexpr std::string_view desktopSuffix = ".desktop";

// Listed in the README, which a technician reads to know what needs no line of their own.
constexpr std::string_view builtInEntries = R"(# Browsers
org.mozilla.firefox = firefox-esr firefox
com.google.Chrome = google-chrome chromium
org.chromium.Chromium = chromium
com.microsoft.edgemac = microsoft-edge
com.apple.Safari = firefox-esr firefox chromium
org.mozilla.thunderbird = thunderbird org.mozilla.Thunderbird
# Office
org.libreoffice.script = libreoffice-startcenter
com.microsoft.Word = libreoffice-writer
com.microsoft.Excel = libreoffice-calc
com.microsoft.Powerpoint = libreoffice-impress
com.apple.iWork.Pages = libreoffice-writer
com.apple.iWork.Numbers = libreoffice-calc
com.apple.iWork.Keynote = libreoffice-impress
com.apple.Preview = org.gnome.Evince atril org.kde.okular
# Editors and tools
com.microsoft.VSCode = code codium
com.apple.TextEdit = org.gnome.TextEditor org.gnome.gedit org.xfce.mousepad org.kde.kate pluma
com.apple.Terminal = org.gnome.Terminal org.gnome.Console xfce4-terminal org.kde.konsole lxterminal
com.apple.calculator = org.gnome.Calculator galculator org.kde.kcalc mate-calc
com.apple.finder = org.gnome.Nautilus thunar org.kde.dolphin pcmanfm caja
# Media
org.videolan.vlc = vlc
com.apple.QuickTimePlayerX = vlc org.gnome.Totem
org.gimp.gimp-2.10 = gimp
org.audacityteam.audacity = audacity
# School
edu.mit.scratch.scratch-desktop = scratch
net.ankiweb.dtop = anki
)";

// Removes spaces, tabs and carriage returns at both ends, so CRLF files read like LF ones; an
// all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The IDs of one line's right side, or none when one of them is not a desktop-file ID.
std::optional<std::vector<std::string>> readIDs(std::string_view text) {
  // Blanks, tabs and commas all separate IDs. A run of separators leaves empty pieces, which are
  // skipped: "firefox-esr, firefox" gives "firefox-esr", "" and "firefox", and keeps two IDs.
  std::vector<std::string> ids;
  std::size_t start = 0;
  while (start < text.size()) {
    // With no separator left, npos is capped at the size, so `start` then passes the end and the
    // loop stops.
    const auto end = std::min(text.find_first_of(" \t,", start), text.size());
    std::string_view id = text.substr(start, end - start);
    start = end + 1;
    if (id.empty()) continue;
    // The size test keeps a bare ".desktop" from being cut to nothing; it stays whole and is
    // checked as it is.
    if (id.size() > desktopSuffix.size() && id.ends_with(desktopSuffix)) {
      id.remove_suffix(desktopSuffix.size());
    }
    // One bad ID, or a 17th ID, rejects the whole line; the list is never cut short.
    if (!AppLauncher::isDesktopFileID(id) || ids.size() == ApplicationIDTable::maxIDsPerEntry) {
      return std::nullopt;
    }
    ids.emplace_back(id);
  }
  // A right side holding only separators, as in "firefox = ,", makes the line bad.
  if (ids.empty()) return std::nullopt;
  return ids;
}

}  // namespace

// The pointer refers into `entries` and stays valid only while the table lives and is not changed.
const std::vector<std::string>* ApplicationIDTable::find(std::string_view applicationID) const {
  const auto found = entries.find(TextTrimming::asciiLowercased(applicationID));
  return found == entries.end() ? nullptr : &found->second;
}

ApplicationIDTable ApplicationIDTable::parse(std::string_view text) {
  ApplicationIDTable table;
  std::size_t number = 0;
  // Blank and comment lines are counted too, so `badLines` matches the line numbers an editor
  // shows.
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    // A last line without "\n" is taken whole. A final "\n" empties the text, so no extra line is
    // counted.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // "#" starts a comment anywhere in a line, so it can never be part of an identifier or ID.
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    const auto equals = line.find('=');
    const auto key = trim(line.substr(0, equals));
    // Without "=" there is no right side, and the line counts as bad.
    auto ids = equals == std::string_view::npos ? std::nullopt : readIDs(line.substr(equals + 1));
    if (!ids || !AppLauncher::isDesktopFileID(key)) {
      table.badLines.push_back(number);
      continue;
    }
    // Assigning replaces the IDs of an earlier line whose identifier differs only in letter case.
    table.entries[TextTrimming::asciiLowercased(key)] = std::move(*ids);
  }
  return table;
}

// A missing file gives an empty table with `unreadable` false, so a lab that needs no table of its
// own logs nothing.
ApplicationIDTable ApplicationIDTable::load(const std::filesystem::path& file) {
  std::error_code error;
  const auto status = std::filesystem::status(file, error);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  ApplicationIDTable unreadable;
  unreadable.unreadable = true;
  // Only a regular file is opened: reading a pipe put there would wait for a writer forever.
  if (error || status.type() != std::filesystem::file_type::regular) return unreadable;
  // The size is checked before anything is read, so a file over `maxFileBytes` is never loaded.
  const auto size = std::filesystem::file_size(file, error);
  if (error || size > maxFileBytes) return unreadable;
  std::ifstream in(file, std::ios::binary);
  if (!in) return unreadable;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // `bad` after the read reports an I/O failure partway through; a short read would otherwise be
  // parsed as a shorter table.
  if (in.bad()) return unreadable;
  return parse(text);
}

std::string_view ApplicationIDTable::builtInText() { return builtInEntries; }

const ApplicationIDTable& ApplicationIDTable::builtIn() {
  // A function-local static is built once, on the first call, and the language makes that start
  // safe across threads.
  static const ApplicationIDTable table = parse(builtInEntries);
  return table;
}

}  // namespace orvessa

/*
 * Builds and writes the menu entry for a per-user tree. contents assembles the entry text with
 * every path escaped. refresh compares that text with any file already there and overwrites it
 * only when it differs and carries the tree key, replacing it atomically with mode 0644.
 */
#include "system/UserMenuEntry.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "control/AppPaths.h"
#include "control/AtomicFile.h"

namespace orvessa {
namespace {

// An entry of ours is a few hundred bytes; a larger file there is not one of ours.
constexpr std::uintmax_t maxReadBytes = 64 * 1024;
constexpr mode_t entryMode = 0644;

bool hasControlCharacter(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 (tab and newline included) and DEL are refused; bytes 0x80 and above, as in
    // UTF-8 paths, pass.
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// A desktop-entry string value: only the backslash needs its escape once controls are refused.
std::optional<std::string> stringValue(std::string_view text) {
  if (hasControlCharacter(text)) return std::nullopt;
  std::string value;
  for (const char c : text) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(file, error);
  // A size error or a file over 64 KiB gives none, which refresh treats as not ours and leaves
  // alone.
  if (error || size > maxReadBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::filesystem::path UserMenuEntry::path() {
  return AppPaths::dataHome() / "applications" /
         (std::string(AppPaths::applicationID) + ".desktop");
}

std::optional<std::string> UserMenuEntry::execArgument(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // Quoting comes before stringValue's escaping, so a path "a\b" becomes "a\\b" inside the
    // quotes and then "a\\\\b" in the entry.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A percent sign is doubled so it is not read as a field code: "50%" becomes "50%%".
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return stringValue(quoted);
}

std::optional<std::string> UserMenuEntry::contents(const std::filesystem::path& root) {
  const auto program = root / "bin" / Installation::programName;
  const auto icon = root / "share/icons/hicolor/scalable/apps" /
                    (std::string(AppPaths::applicationID) + ".svg");
  const auto exec = execArgument(program.string());
  const auto tryExec = stringValue(program.string());
  const auto iconValue = stringValue(icon.string());
  const auto tree = stringValue(root.string());
  // If any of the four values has a control character, no entry is produced at all, rather than a
  // partial one.
  if (!exec || !tryExec || !iconValue || !tree) return std::nullopt;
  // The packaged entry's words (packaging/org.orvessa.Student.desktop.in), with full paths.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orvessa 學生端\n"
         "Name[en]=Orvessa Student\n"
         "Comment=Orvessa 教室的學生端\n"
         "Comment[en]=Student agent of an Orvessa classroom\n"
         "Exec=" + *exec + "\n"
         "TryExec=" + *tryExec + "\n"
         "Icon=" + *iconValue + "\n"
         "Terminal=false\n"
         "Categories=Education;Network;\n" +
         treeKey + "=" + *tree + "\n";
}

std::optional<std::string> UserMenuEntry::refresh(const Installation& installation) {
  if (installation.kind != Installation::Kind::perUserTree) return std::nullopt;
  const auto entry = path();
  const auto text = contents(installation.root);
  if (!text) {
    return "the application menu entry was not written: the path " + installation.root.string() +
           " cannot be written in a desktop entry";
  }
  std::error_code error;
  // An error from exists counts as a file being there, so the read below decides; an unreadable
  // file is left alone.
  if (std::filesystem::exists(entry, error) || error) {
    const auto existing = readSmallFile(entry);
    if (!existing) return std::nullopt;  // a folder, or something too large: not ours
    if (*existing == *text) return std::nullopt;
    // The tree key must start a line; a file that mentions it only inside another line counts as
    // the user's own.
    const std::string mark = std::string("\n") + treeKey + "=";
    if (existing->find(mark) == std::string::npos) return std::nullopt;  // the user's own
  }
  // A failed directory creation skips the write and is reported with the same message as a failed
  // replace.
  std::filesystem::create_directories(entry.parent_path(), error);
  if (!error) error = AtomicFile::replaceContents(entry, *text, entryMode);
  if (error) {
    return "the application menu entry was not written: " + entry.string() + ": " +
           error.message();
  }
  return std::nullopt;
}

}  // namespace orvessa

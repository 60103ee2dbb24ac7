/*
 * Turns an application ID into a desktop entry and starts its command detached. locate strips a
 * .desktop suffix, checks the ID's form, then tries candidateIDs in order: names from the editable
 * table, the ID itself, names from the built-in table, and files whose name ends in the ID's last
 * dot-separated part. Each candidate is looked up through the application folders, and the first
 * folder holding it wins. launchApp parses the entry's Exec line and hands the arguments to the
 * child process runner. Every failure becomes one log line.
 */
#include "system/AppLauncher.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "control/AppPaths.h"
#include "control/PeerText.h"
#include "control/TextTrimming.h"
#include "system/ApplicationIDTable.h"
#include "system/DesktopEntry.h"
#include "system/DesktopExecLine.h"

namespace orvessa {
namespace {

constexpr std::size_t maxDesktopFileIDLength = 255;
constexpr std::string_view desktopSuffix = ".desktop";

bool isIDCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

std::string notFoundLine(std::string_view applicationID) {
  return "未找到應用程式: " + PeerText::forLog(applicationID);
}

std::string failureLine(const std::string& error) { return "啟動失敗: " + error; }

// At most this many line numbers are named; a file that bad needs reading anyway.
constexpr std::size_t maxNamedBadLines = 10;

std::string badLinesLine(const std::filesystem::path& table,
                         const std::vector<std::size_t>& lines) {
  std::string numbers;
  // Names at most ten numbers, then adds an ellipsis: twelve bad lines give the first ten followed
  // by the ellipsis.
  for (std::size_t i = 0; i < lines.size() && i < maxNamedBadLines; ++i) {
    if (i > 0) numbers += "、";
    numbers += std::to_string(lines[i]);
  }
  if (lines.size() > maxNamedBadLines) numbers += "…";
  return "應用程式對照表 " + PeerText::forLog(table.string()) + " 第 " + numbers +
         " 行無法使用，已略過";
}

}  // namespace

AppLauncher::AppLauncher(std::shared_ptr<ChildProcessRunner> runner, LogSink log,
                         std::vector<std::filesystem::path> applicationFolders,
                         std::filesystem::path tablePath)
    : runner_(std::move(runner)),
      log_(std::move(log)),
      applicationFolders_(std::move(applicationFolders)),
      tablePath_(std::move(tablePath)) {}

bool AppLauncher::isDesktopFileID(std::string_view id) {
  // Rejects empty or over-long IDs, a leading dot or dash, any '..', and any character outside
  // ASCII letters, digits, underscore, dash and dot, so folder / ID stays a single file name
  // inside that folder.
  if (id.empty() || id.size() > maxDesktopFileIDLength) return false;
  if (id.front() == '.' || id.front() == '-') return false;
  if (id.find("..") != std::string_view::npos) return false;
  for (const char c : id) {
    if (!isIDCharacter(c)) return false;
  }
  return true;
}

std::vector<std::filesystem::path> AppLauncher::applicationFolders(
    const char* dataHome, const char* dataDirs, const std::filesystem::path& home) {
  std::vector<std::filesystem::path> folders;
  // XDG_DATA_HOME counts only when it is absolute; otherwise the home fallback is used.
  if (dataHome != nullptr && dataHome[0] == '/') {
    folders.push_back(std::filesystem::path(dataHome) / "applications");
  } else {
    folders.push_back(home / ".local" / "share" / "applications");
  }
  // An unset or empty XDG_DATA_DIRS falls back to the standard pair; relative and empty entries
  // are skipped, so 'a::/opt' yields only /opt/applications.
  const std::string_view dirs =
      dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // Running while start <= size still reads a last entry with no colon after it; end + 1 past the
  // size ends the loop.
  while (start <= dirs.size()) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const auto dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      folders.push_back(std::filesystem::path(dir) / "applications");
    }
    start = end + 1;
  }
  return folders;
}

std::vector<std::filesystem::path> AppLauncher::defaultApplicationFolders() {
  return applicationFolders(std::getenv("XDG_DATA_HOME"), std::getenv("XDG_DATA_DIRS"),
                            AppPaths::home());
}

std::optional<std::filesystem::path> AppLauncher::findDesktopFile(
    std::string_view id, const std::vector<std::filesystem::path>& folders) {
  if (!isDesktopFileID(id)) return std::nullopt;
  for (const auto& folder : folders) {
    auto candidate = folder / (std::string(id) + std::string(desktopSuffix));
    std::error_code error;
    // With the error overload, an unreadable folder counts as holding no such file instead of
    // throwing.
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> AppLauncher::searchByLastPart(
    std::string_view applicationID, const std::vector<std::filesystem::path>& folders) {
  const auto dot = applicationID.rfind('.');
  // For example, 'org.mozilla.Firefox' searches for 'firefox'.
  const auto last = dot == std::string_view::npos ? applicationID : applicationID.substr(dot + 1);
  const std::string part = TextTrimming::asciiLowercased(last);
  if (part.empty()) return {};
  std::vector<std::tuple<int, std::size_t, std::string>> matches;
  std::size_t scanned = 0;
  for (std::size_t folder = 0; folder < folders.size() && scanned < maxSearchedEntries; ++folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folders[folder], error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      // The count runs across all folders, so at most maxSearchedEntries entries are read in
      // total.
      if (++scanned > maxSearchedEntries) break;
      const auto name = it->path().filename().string();
      if (name.size() <= desktopSuffix.size() || !name.ends_with(desktopSuffix)) continue;
      std::string id = name.substr(0, name.size() - desktopSuffix.size());
      if (!isDesktopFileID(id)) continue;
      const auto lower = TextTrimming::asciiLowercased(id);
      int rank;
      // An exact name ranks 0, one ending in '.part' ranks 1 and one ending in '-part' ranks 2:
      // for 'firefox', 'org.mozilla.firefox' ranks 1.
      if (lower == part) {
        rank = 0;
      } else if (lower.ends_with("." + part)) {
        rank = 1;
      } else if (lower.ends_with("-" + part)) {
        rank = 2;
      } else {
        continue;
      }
      matches.emplace_back(rank, folder, std::move(id));
    }
  }
  // Tuples sort by rank, then folder order, then ID, so better matches and earlier folders come
  // first.
  std::sort(matches.begin(), matches.end());
  std::vector<std::string> ids;
  for (auto& match : matches) {
    auto& id = std::get<2>(match);
    // An ID present in several folders is kept once, at its best position; at most
    // maxSearchMatches are returned.
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.push_back(std::move(id));
    if (ids.size() == maxSearchMatches) break;
  }
  return ids;
}

std::vector<std::string> AppLauncher::candidateIDs(std::string_view id) const {
  std::vector<std::string> ids;
  const auto add = [&ids](const std::vector<std::string>* more) {
    if (more) ids.insert(ids.end(), more->begin(), more->end());
  };
  // Read at each launch, so a technician's edit holds without restarting anyone's student.
  const auto table = ApplicationIDTable::load(tablePath_);
  if (table.unreadable) {
    log("應用程式對照表無法讀取，已略過：" + PeerText::forLog(tablePath_.string()));
  } else if (!table.badLines.empty()) {
    log(badLinesLine(tablePath_, table.badLines));
  }
  // find returns null for an ID the table does not map, which add skips.
  add(table.find(id));
  ids.emplace_back(id);
  add(ApplicationIDTable::builtIn().find(id));
  const auto found = searchByLastPart(id, applicationFolders_);
  ids.insert(ids.end(), found.begin(), found.end());
  return ids;
}

std::optional<DesktopEntry> AppLauncher::locate(std::string_view applicationID) const {
  // The file name form ("firefox.desktop") names the same application.
  std::string_view id = applicationID;
  // The length check keeps a bare '.desktop' from turning into an empty ID.
  if (id.size() > desktopSuffix.size() && id.ends_with(desktopSuffix)) {
    id.remove_suffix(desktopSuffix.size());
  }
  // Every name the teacher uses has this form; the rest is refused before any file is read.
  if (!isDesktopFileID(id)) return std::nullopt;
  std::vector<std::string> tried;
  // An entry that is not an application (a link) is reported only when nothing better is found.
  std::optional<DesktopEntry> other;
  for (auto& candidate : candidateIDs(id)) {
    // The same ID can come from several sources; each is looked up only once.
    if (std::find(tried.begin(), tried.end(), candidate) != tried.end()) continue;
    const auto location = findDesktopFile(candidate, applicationFolders_);
    tried.push_back(std::move(candidate));
    if (!location) continue;
    auto entry = DesktopEntry::load(*location);
    // An entry marked Hidden has been deleted by the user or the administrator, and it hides
    // the entries of the same ID further down the folder list.
    if (!entry || entry->hidden) continue;
    if (entry->type == "Application") return entry;
    // Only the first such entry is kept; later ones are ignored.
    if (!other) other = std::move(entry);
  }
  return other;
}

void AppLauncher::launchApp(const std::string& applicationID) {
  const auto entry = locate(applicationID);
  if (!entry) {
    log(notFoundLine(applicationID));
    return;
  }
  // locate can return a non-application entry as its fallback; it is refused here rather than
  // started.
  if (entry->type != "Application") {
    log(failureLine("the desktop entry is not an application"));
    return;
  }
  const auto command = DesktopExecLine::parse(entry->exec, *entry);
  if (!command.error.empty()) {
    log(failureLine(command.error));
    return;
  }
  // A returned error, if any, is logged; success logs nothing.
  if (auto error = runner_->startDetached(command.arguments, entry->workingDirectory)) {
    log(failureLine(*error));
  }
}

void AppLauncher::log(std::string line) const {
  if (log_) log_(std::move(line));
}

}  // namespace orvessa

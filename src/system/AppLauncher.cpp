#include "system/AppLauncher.h"

#include <cstdlib>

#include "control/AppPaths.h"
#include "control/PeerText.h"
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

std::string notFoundLine(std::string_view bundleID) {
  return "未找到應用程式: " + PeerText::forLog(bundleID);
}

std::string failureLine(const std::string& error) { return "啟動失敗: " + error; }

}  // namespace

AppLauncher::AppLauncher(std::shared_ptr<ChildProcessRunner> runner, LogSink log,
                         std::vector<std::filesystem::path> applicationFolders)
    : runner_(std::move(runner)),
      log_(std::move(log)),
      applicationFolders_(std::move(applicationFolders)) {}

bool AppLauncher::isDesktopFileID(std::string_view id) {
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
  if (dataHome != nullptr && dataHome[0] == '/') {
    folders.push_back(std::filesystem::path(dataHome) / "applications");
  } else {
    folders.push_back(home / ".local" / "share" / "applications");
  }
  const std::string_view dirs =
      dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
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
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

void AppLauncher::launchApp(const std::string& bundleID) {
  // The file name form ("firefox.desktop") names the same application.
  std::string_view id = bundleID;
  if (id.size() > desktopSuffix.size() && id.ends_with(desktopSuffix)) {
    id.remove_suffix(desktopSuffix.size());
  }
  const auto location = findDesktopFile(id, applicationFolders_);
  if (!location) {
    log(notFoundLine(bundleID));
    return;
  }
  const auto entry = DesktopEntry::load(*location);
  // An entry marked Hidden has been deleted by the user or the administrator, and it hides the
  // entries of the same ID further down the folder list.
  if (!entry || entry->hidden) {
    log(notFoundLine(bundleID));
    return;
  }
  if (entry->type != "Application") {
    log(failureLine("the desktop entry is not an application"));
    return;
  }
  const auto command = DesktopExecLine::parse(entry->exec, *entry);
  if (!command.error.empty()) {
    log(failureLine(command.error));
    return;
  }
  if (auto error = runner_->startDetached(command.arguments, entry->workingDirectory)) {
    log(failureLine(*error));
  }
}

void AppLauncher::log(std::string line) const {
  if (log_) log_(std::move(line));
}

}  // namespace orvessa

#include "system/LoginStartManager.h"

#include <sys/stat.h>

#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include "control/AppPaths.h"
#include "control/AtomicFile.h"

// Why both a unit and an autostart entry, and why the entry starts the unit instead of the
// program: systemd runs at most one instance of a unit. A desktop that reaches
// graphical-session.target (GNOME, KDE Plasma) starts the unit through the link, and the entry's
// `systemctl --user start` then finds it started or starting and does nothing. A desktop that
// never reaches that target (many X11 sessions that run the XDG autostart entries themselves)
// starts it through the entry alone. Either way one copy runs, and Restart= keeps it running; an
// entry that ran the program itself would start a second copy beside the unit's wherever both
// happen. Such sessions usually hand DISPLAY to the user manager at start (Debian's Xsession
// runs dbus-update-activation-environment --systemd); without it the program starts headless.

namespace orvessa {
namespace {

namespace fs = std::filesystem;

// Restarts at most every 5 seconds. With systemd's default start
// limit (5 starts in 10 seconds) that pace never trips the limit, so the unit never gives up.
constexpr int restartIntervalSeconds = 5;

// Readable by all, as systemctl writes units.
constexpr mode_t writtenFileMode = 0644;

std::string unitFileName() { return std::string(AppPaths::applicationID) + ".service"; }

bool isPresent(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// The running program's file. After an in-place update the kernel names the replaced file
// "<path> (deleted)"; the program to start at the next login is the one now at <path>.
fs::path runningExecutable() {
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error) return {};
  constexpr std::string_view deletedMark = " (deleted)";
  const std::string text = path.string();
  if (!isPresent(path) && text.ends_with(deletedMark)) {
    path = text.substr(0, text.size() - deletedMark.size());
  }
  return path;
}

// The program file as systemd wants to see it (absolute, with no "." or ".." or doubled "/"),
// when a regular file is there.
std::optional<fs::path> locate(const fs::path& executable) {
  if (executable.empty()) return std::nullopt;
  std::error_code error;
  fs::path found = fs::canonical(executable, error);
  if (error || !fs::is_regular_file(found, error)) return std::nullopt;
  return found;
}

}  // namespace

LoginStartManager::LoginStartError LoginStartManager::LoginStartError::noExecutable() {
  return {Case::noExecutable, "無法定位 App 可執行檔"};
}

LoginStartManager::LoginStartError
LoginStartManager::LoginStartError::unsupportedExecutablePath() {
  return {Case::unsupportedExecutablePath,
          "App 可執行檔的路徑含有 systemd 不接受的字元（引號、反斜線或控制字元），"
          "請將 App 移到其他資料夾後再試"};
}

LoginStartManager::LoginStartError LoginStartManager::LoginStartError::fileNotWritten(
    const fs::path& path, const std::string& reason) {
  return {Case::fileNotWritten, "無法寫入登入啟動設定 " + path.string() + "：" + reason};
}

LoginStartManager::LoginStartError LoginStartManager::LoginStartError::startedForEveryUser() {
  return {Case::startedForEveryUser,
          "此電腦的安裝套件已為所有使用者設定登入時自動啟動學生端，無法在此變更"
          "（技術人員可用 systemctl --global disable " + unitFileName() + " 關閉）"};
}

fs::path LoginStartManager::unitPath() { return AppPaths::userUnitFolder() / unitFileName(); }

fs::path LoginStartManager::wantsLinkPath() {
  return AppPaths::userUnitFolder() / (std::string(graphicalSessionTarget) + ".wants") /
         unitFileName();
}

fs::path LoginStartManager::autostartEntryPath() {
  return AppPaths::autostartFolder() / (std::string(AppPaths::applicationID) + ".desktop");
}

fs::path LoginStartManager::everyUserWantsLinkPath(const fs::path& systemConfig) {
  return systemConfig / "systemd/user" / (std::string(graphicalSessionTarget) + ".wants") /
         unitFileName();
}

bool LoginStartManager::isEnabledForEveryUser(const fs::path& systemConfig) {
  // The link may name the unit by its path inside another root (an image being built): only its
  // presence counts. A mask is the unit's name linked to /dev/null in the same folder.
  std::error_code error;
  const fs::path masked = fs::read_symlink(systemConfig / "systemd/user" / unitFileName(), error);
  if (!error && masked == "/dev/null") return false;
  return isPresent(everyUserWantsLinkPath(systemConfig));
}

LoginStartSwitch LoginStartManager::windowSwitch(Installation::Kind kind, fs::path systemConfig) {
  const auto enableOwn = []() -> std::optional<std::string> {
    if (auto error = enable()) return error->description();
    return std::nullopt;
  };
  const auto disableOwn = []() -> std::optional<std::string> {
    disable();
    return std::nullopt;
  };
  if (kind == Installation::Kind::perUserTree) {
    // The tree's own unit shadows the package's by name: on starts the tree instead, off leaves
    // the package's start (if any) as it was.
    return {.isEnabled = [] { return isEnabled(); }, .enable = enableOwn, .disable = disableOwn};
  }
  // Asked at each use: a technician may enable or disable the package's start meanwhile.
  const auto forEveryUser = [systemConfig] { return isEnabledForEveryUser(systemConfig); };
  return {
      .isEnabled = [forEveryUser] { return forEveryUser() || isEnabled(); },
      .enable = [forEveryUser, enableOwn]() -> std::optional<std::string> {
        if (forEveryUser()) return LoginStartError::startedForEveryUser().description();
        return enableOwn();
      },
      .disable = [forEveryUser, disableOwn]() -> std::optional<std::string> {
        if (forEveryUser()) return LoginStartError::startedForEveryUser().description();
        return disableOwn();
      },
  };
}

bool LoginStartManager::isEnabled() { return isPresent(unitPath()); }

std::optional<LoginStartManager::LoginStartError> LoginStartManager::enable() {
  return enable(runningExecutable());
}

std::optional<LoginStartManager::LoginStartError> LoginStartManager::enable(
    const fs::path& executable) {
  const fs::path unit = unitPath();
  const fs::path link = wantsLinkPath();
  const fs::path entry = autostartEntryPath();
  for (const auto& folder : {unit.parent_path(), link.parent_path(), entry.parent_path()}) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return LoginStartError::fileNotWritten(folder, error.message());
  }

  const auto program = locate(executable);
  if (!program) return LoginStartError::noExecutable();
  const auto execStart = execStartValue(program->string());
  if (!execStart) return LoginStartError::unsupportedExecutablePath();

  // The entry and the link do not depend on the program, so replacing those an earlier enable
  // wrote changes nothing; the unit, which names the program, comes last. When a step fails, the
  // files this call added go again and the ones that were there stay as they were.
  std::vector<fs::path> added;
  const auto failed = [&](const fs::path& path, std::error_code error) {
    std::error_code ignored;
    for (const auto& file : added) fs::remove(file, ignored);
    return LoginStartError::fileNotWritten(path, error.message());
  };
  const bool entryWasThere = isPresent(entry);
  if (auto error = AtomicFile::replaceContents(entry, autostartEntryContents(), writtenFileMode)) {
    return failed(entry, error);
  }
  if (!entryWasThere) added.push_back(entry);
  // What `systemctl --user enable` makes: an absolute link to the unit file.
  const bool linkWasThere = isPresent(link);
  if (auto error = AtomicFile::replaceWithSymlink(link, unit)) return failed(link, error);
  if (!linkWasThere) added.push_back(link);
  if (auto error = AtomicFile::replaceContents(unit, unitContents(*execStart), writtenFileMode)) {
    return failed(unit, error);
  }
  return std::nullopt;
}

void LoginStartManager::disable() {
  std::error_code ignored;
  fs::remove(wantsLinkPath(), ignored);
  fs::remove(autostartEntryPath(), ignored);
  fs::remove(unitPath(), ignored);
}

// systemd reads an ExecStart= value in three passes, and each would change a path written as it
// is: "%" starts a specifier everywhere ("%%" is a percent sign); blanks split words unless
// quoted ("..." with C escapes inside); and "$" substitutes a variable in the arguments but not in
// the program's path, so a path with "$" is given twice, by the "@" form: once literally as the
// program, once with "$$" as its argv[0]. Bytes from 0x80 up are written as \xNN: the file stays
// ASCII, as systemd wants it to be valid UTF-8 (and refuses some valid code points too). Quotes,
// backslashes and control characters are refused in a program's path whatever the escaping
// ("Executable name contains special characters"), so such a path has no ExecStart= at all.
std::optional<std::string> LoginStartManager::execStartValue(const std::string& executable) {
  if (executable.empty() || executable.front() != '/') return std::nullopt;
  std::string program;
  std::string argumentZero;
  bool hasDollar = false;
  for (const char character : executable) {
    const auto byte = static_cast<unsigned char>(character);
    if (byte < 0x20 || byte == 0x7f || character == '"' || character == '\'' ||
        character == '\\') {
      return std::nullopt;
    }
    if (byte >= 0x80) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      program += escaped;
      argumentZero += escaped;
    } else if (character == '%') {
      program += "%%";
      argumentZero += "%%";
    } else if (character == '$') {
      hasDollar = true;
      program += '$';
      argumentZero += "$$";
    } else {
      program += character;
      argumentZero += character;
    }
  }
  if (!hasDollar) return '"' + program + '"';
  return "@\"" + program + "\" \"" + argumentZero + '"';
}

std::string LoginStartManager::unitContents(const std::string& execStart) {
  const std::string target = graphicalSessionTarget;
  return "# Written by Orvessa when \"start at login\" is switched on; switching it off removes "
         "it.\n"
         "[Unit]\n"
         "Description=Orvessa Student\n"
         "PartOf=" + target + "\n"
         "After=" + target + "\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + execStart + "\n"
         "Restart=always\n"
         "RestartSec=" + std::to_string(restartIntervalSeconds) + "\n"
         "RestartPreventExitStatus=" + std::to_string(anotherCopyRunsExitStatus) + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=" + target + "\n";
}

std::string LoginStartManager::autostartEntryContents() {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Orvessa Student\n"
         "Comment=Starts Orvessa's systemd user unit where the desktop does not\n"
         "Exec=systemctl --user start " + unitFileName() + "\n"
         "TryExec=systemctl\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

}  // namespace orvessa

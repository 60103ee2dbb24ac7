/*
 * Resolves the program's folders from the XDG variables, reading the environment on every call, so
 * a changed variable affects the next path built. The base folders each use their variable when it
 * is absolute and otherwise a folder under home(); the file and folder paths are joined onto those
 * bases.
 */
#include "control/AppPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace orvessa::AppPaths {
namespace {

// XDG says a relative value is invalid and must be ignored.
std::filesystem::path absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An unset or relative value gives an empty path, which callers read as "not given".
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

}  // namespace

std::filesystem::path home() {
  if (auto fromEnvironment = absoluteFromEnvironment("HOME"); !fromEnvironment.empty()) {
    return fromEnvironment;
  }
  // Without a usable HOME, the password-database entry for the current user supplies the home
  // folder.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  // Last resort when both sources fail, so callers always get a non-empty path.
  return "/tmp";
}

std::filesystem::path configHome() {
  auto path = absoluteFromEnvironment("XDG_CONFIG_HOME");
  return path.empty() ? home() / ".config" : path;
}

std::filesystem::path stateHome() {
  auto path = absoluteFromEnvironment("XDG_STATE_HOME");
  return path.empty() ? home() / ".local" / "state" : path;
}

std::filesystem::path dataHome() {
  auto path = absoluteFromEnvironment("XDG_DATA_HOME");
  return path.empty() ? home() / ".local" / "share" : path;
}

std::filesystem::path preferencesFile() {
  return configHome() / "orvessa" / "preferences.json";
}

std::filesystem::path diagLogFile() { return stateHome() / "orvessa" / "Orvessa-diag.log"; }

std::filesystem::path userUnitFolder() { return configHome() / "systemd" / "user"; }

std::filesystem::path autostartFolder() { return configHome() / "autostart"; }

}  // namespace orvessa::AppPaths

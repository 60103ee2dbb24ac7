#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/ChildProcessRunner.h"

namespace orvessa {

// Starts the application the teacher names by its desktop-file ID ("org.mozilla.firefox"): the
// "<id>.desktop" file in the XDG application folders, run as its Exec line says, with an argument
// list. The ID only ever selects a file: anything that is not a desktop-file ID (a path, "..",
// blanks, shell characters) is refused as not found. Main queue.
class AppLauncher {
 public:
  // Receives the on-screen log lines; the listener connects it.
  using LogSink = std::function<void(std::string)>;

  AppLauncher(std::shared_ptr<ChildProcessRunner> runner, LogSink log,
              std::vector<std::filesystem::path> applicationFolders = defaultApplicationFolders());

  void launchApp(const std::string& bundleID);

  // Letters, digits, "_", "-" and "." (not first, never two in a row), at most 255 bytes.
  static bool isDesktopFileID(std::string_view id);

  // "<XDG_DATA_HOME>/applications" then "<dir>/applications" for each of XDG_DATA_DIRS, with the
  // XDG defaults (~/.local/share; /usr/local/share:/usr/share) and relative entries skipped.
  static std::vector<std::filesystem::path> applicationFolders(const char* dataHome,
                                                               const char* dataDirs,
                                                               const std::filesystem::path& home);
  static std::vector<std::filesystem::path> defaultApplicationFolders();

  // The first "<id>.desktop" in the folders, in order; none when the ID is not valid.
  static std::optional<std::filesystem::path> findDesktopFile(
      std::string_view id, const std::vector<std::filesystem::path>& folders);

 private:
  void log(std::string line) const;

  std::shared_ptr<ChildProcessRunner> runner_;
  LogSink log_;
  std::vector<std::filesystem::path> applicationFolders_;
};

}  // namespace orvessa

#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/ChildProcessRunner.h"
#include "system/DesktopEntry.h"

namespace orvessa {

// Starts the application the teacher names. The teacher names it by its application ID
// ("org.mozilla.firefox"); here an application is a desktop entry, so the name is looked up, in
// this order, until an installed, not hidden entry answers:
//   1. the technician's table (`tablePath`, read at each launch, see ApplicationIDTable);
//   2. the name itself as a desktop-file ID ("<id>.desktop" in the XDG application folders);
//   3. the built-in table of common applications;
//   4. the desktop entries whose ID ends in the name's last part ("Chrome" finds
//      "google-chrome"), in any letter case.
// The entry found runs as its Exec line says, with an argument list. Names only ever select a
// file by a checked desktop-file ID: anything that is not one (a path, "..", blanks, shell
// characters) is refused as not found, and nothing the teacher sends reaches a command line.
// Main queue.
class AppLauncher {
 public:
  // Receives the on-screen log lines; the listener connects it.
  using LogSink = std::function<void(std::string)>;

  static constexpr const char* defaultTablePath = "/etc/orvessa/application-ids.conf";
  // The search by last part reads at most this many folder entries, and tries the best few.
  static constexpr std::size_t maxSearchedEntries = 8192;
  static constexpr std::size_t maxSearchMatches = 8;

  AppLauncher(std::shared_ptr<ChildProcessRunner> runner, LogSink log,
              std::vector<std::filesystem::path> applicationFolders = defaultApplicationFolders(),
              std::filesystem::path tablePath = defaultTablePath);

  void launchApp(const std::string& applicationID);

  // The desktop entry `applicationID` reaches by the order above; none when nothing fits. Logs
  // what is wrong with the technician's table.
  std::optional<DesktopEntry> locate(std::string_view applicationID) const;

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

  // The desktop-file IDs in the folders that end in the last dot-separated part of
  // `applicationID`, compared without letter case: the ID equal to it first, then those ending
  // in ".<part>", then those ending in "-<part>"; within each, by folder order, then by name.
  static std::vector<std::string> searchByLastPart(
      std::string_view applicationID, const std::vector<std::filesystem::path>& folders);

 private:
  std::vector<std::string> candidateIDs(std::string_view id) const;
  void log(std::string line) const;

  std::shared_ptr<ChildProcessRunner> runner_;
  LogSink log_;
  std::vector<std::filesystem::path> applicationFolders_;
  std::filesystem::path tablePath_;
};

}  // namespace orvessa

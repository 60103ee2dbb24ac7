#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "control/PreferenceStore.h"
#include "runtime/Clock.h"

namespace orvessa {

// The preference store as one JSON object in a file (by default
// $XDG_CONFIG_HOME/orvessa/preferences.json). Every write re-reads the file under an advisory
// lock, changes the one key and replaces the file atomically (temporary file, fsync, rename), so
// two processes of the same user never lose each other's keys and a writer killed at any moment
// leaves either the old or the new file. A file that cannot be read as an object is moved aside
// as "preferences.json.corrupt-<UTC time>" ("-2", "-3", ... added when that name is taken: an
// earlier copy is never replaced) with one diagnostic line, and the store starts empty. When it
// cannot be moved aside the line says why; the next saved change then replaces it.
// Any thread; one mutex serialises the members.
class JsonFilePreferenceStore final : public PreferenceStore {
 public:
  // `clock` dates the moved-aside copy of a corrupt file.
  JsonFilePreferenceStore(std::filesystem::path file, const Clock& clock);

  std::optional<PreferenceValue> readValue(std::string_view key) const override;
  void write(std::string_view key, PreferenceValue value) override;
  void remove(std::string_view key) override;

  const std::filesystem::path& file() const { return file_; }

 private:
  using Values = std::map<std::string, PreferenceValue, std::less<>>;
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    bool operator==(const FileIdentity& other) const;
  };

  // Both run with `lock_` held.
  void refreshIfChanged() const;
  void change(std::string_view key, const std::optional<PreferenceValue>& value);

  Values readFileLocked() const;
  void moveCorruptFileAside() const;
  // What kept the file from being replaced, if anything.
  std::error_code writeFileLocked(const Values& values) const;
  FileIdentity currentIdentity() const;
  int openLockFile() const;

  std::filesystem::path file_;
  const Clock& clock_;
  mutable std::mutex lock_;
  mutable Values cache_;
  mutable FileIdentity cachedIdentity_;
};

}  // namespace orvessa

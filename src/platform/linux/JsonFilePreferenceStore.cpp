/*
 * Keeps an in-process cache of a JSON preferences file and reloads it only when the file's stat
 * identity (device, inode, size, modification time) changes. Each write takes an flock on a
 * sibling ".lock" file, re-reads the disk contents, applies the one change, updates the cache and
 * replaces the file atomically. An unparsable or non-object file is moved aside under a
 * timestamped name that is not already taken. The mutex guards the cache and identity within the
 * process, and the flock orders readers and writers across processes; refreshIfChanged and change
 * expect the mutex to be held already.
 */
#include "platform/linux/JsonFilePreferenceStore.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "control/AtomicFile.h"
#include "control/DiagLog.h"

namespace orvessa {
namespace {

using Json = nlohmann::json;

// Holds an exclusive advisory lock on the store's lock file for one read-modify-write.
class FileLock {
 public:
  // A negative fd (the open failed) skips locking. flock is retried only after EINTR, and any
  // other failure carries on without the lock.
  explicit FileLock(int fd) : fd_(fd) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// Strings and booleans keep their own kinds. Numbers, null, arrays and objects are kept as
// serialized JSON text, so 3 becomes other("3").
PreferenceValue valueFromJSON(const Json& json) {
  if (json.is_string()) return PreferenceValue::text(json.get<std::string>());
  if (json.is_boolean()) return PreferenceValue::flag(json.get<bool>());
  return PreferenceValue::other(json.dump());
}

// Reverses valueFromJSON. Other text is re-parsed without exceptions, so text that does not parse
// yields a discarded JSON value instead of a throw.
Json jsonFromValue(const PreferenceValue& value) {
  switch (value.kind()) {
    case PreferenceValue::Kind::text:
      return *value.asText();
    case PreferenceValue::Kind::flag:
      return *value.asFlag();
    case PreferenceValue::Kind::other:
      return Json::parse(value.otherJSON(), nullptr, false);
  }
  return nullptr;
}

// Enough names for any number of corruptions within one second.
constexpr int maxAsideAttempts = 1000;

// Resolution is whole seconds, so two corruptions in the same second share a stamp and asideName's
// attempt suffix tells them apart.
std::string utcStamp(Clock::WallTime time) {
  const std::time_t seconds = Clock::WallTime::clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// "<file>.corrupt-<stamp>", then "-2", "-3", ...
std::filesystem::path asideName(const std::filesystem::path& file, const std::string& stamp,
                                int attempt) {
  auto aside = file;
  aside += ".corrupt-";
  aside += stamp;
  if (attempt > 1) {
    aside += "-";
    aside += std::to_string(attempt);
  }
  return aside;
}

// Renames `from` to `to` unless `to` exists; 0 or the errno value. A file system without
// RENAME_NOREPLACE (NFS, some FUSE) gets the same guarantee from link(), which never replaces.
int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  // EINVAL means the file system lacks the flag. Any other errno, EEXIST included, goes back to
  // the caller, which tries the next name.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return errno;
  // link fails with EEXIST when `to` exists, which keeps the no-replace rule. If the original then
  // cannot be unlinked, the new link is removed so the file does not stay under two names.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    return error;
  }
  return 0;
}

}  // namespace

// Every stat field counts: an in-place rewrite of the same size shows as a new mtime, and an
// atomic replacement shows as a new inode.
bool JsonFilePreferenceStore::FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

JsonFilePreferenceStore::JsonFilePreferenceStore(std::filesystem::path file, const Clock& clock)
    : file_(std::move(file)), clock_(clock) {
  std::lock_guard guard(lock_);
  std::error_code ignored;
  // The folder must exist before the lock file can be created or the file replaced; a failure here
  // is ignored.
  std::filesystem::create_directories(file_.parent_path(), ignored);
  cachedIdentity_.size = -2;  // never matches: the first read loads the file
  refreshIfChanged();
}

std::optional<PreferenceValue> JsonFilePreferenceStore::readValue(std::string_view key) const {
  std::lock_guard guard(lock_);
  // A cheap stat on every read; the file is parsed again only when its identity has changed.
  refreshIfChanged();
  const auto found = cache_.find(key);
  if (found == cache_.end()) return std::nullopt;
  return found->second;
}

void JsonFilePreferenceStore::write(std::string_view key, PreferenceValue value) {
  std::lock_guard guard(lock_);
  change(key, value);
}

void JsonFilePreferenceStore::remove(std::string_view key) {
  std::lock_guard guard(lock_);
  change(key, std::nullopt);
}

JsonFilePreferenceStore::FileIdentity JsonFilePreferenceStore::currentIdentity() const {
  struct stat info {};
  // A missing file gives the default identity (size -1), which stays equal while the file is
  // absent, so repeated reads skip reloading. The constructor's size of -2 differs from it, which
  // forces the first load.
  if (::stat(file_.c_str(), &info) != 0) return {};
  return {info.st_dev, info.st_ino, info.st_size, info.st_mtim};
}

int JsonFilePreferenceStore::openLockFile() const {
  const std::string lockPath = file_.string() + ".lock";
  // Locks a separate file, because each atomic replacement gives the data file a new inode, and a
  // lock held on the old inode would exclude nobody.
  return ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

void JsonFilePreferenceStore::refreshIfChanged() const {
  if (currentIdentity() == cachedIdentity_) return;
  // The identity is taken after reading while the flock is still held, so no writer can slip a
  // change in between.
  FileLock fileLock(openLockFile());
  cache_ = readFileLocked();
  cachedIdentity_ = currentIdentity();
}

void JsonFilePreferenceStore::change(std::string_view key,
                                     const std::optional<PreferenceValue>& value) {
  FileLock fileLock(openLockFile());
  // Another process may have written since we last looked: start from what is on disk.
  Values values = readFileLocked();
  if (value) {
    // A missing key is inserted and an existing one replaced. Removing an absent key leaves the
    // values unchanged but still rewrites the file.
    values.insert_or_assign(std::string(key), *value);
  } else if (auto found = values.find(key); found != values.end()) {
    values.erase(found);
  }
  // Later reads in this process see the change even when the disk refused it.
  cache_ = values;
  if (const auto error = writeFileLocked(values); !error) {
    // Recording the new identity keeps the next read from parsing again the file this process just
    // wrote.
    cachedIdentity_ = currentIdentity();
  } else {
    DiagLog::log("Preferences could not be saved to " + file_.string() + ": " + error.message() +
                 "; the change holds until the program ends");
  }
}

JsonFilePreferenceStore::Values JsonFilePreferenceStore::readFileLocked() const {
  std::ifstream input(file_, std::ios::binary);
  // A missing or unopenable file reads as empty and is never moved aside.
  if (!input) return {};
  std::stringstream contents;
  contents << input.rdbuf();
  // Syntax errors give a discarded value, and valid JSON that is not an object, such as an array,
  // also counts as corrupt.
  const Json parsed = Json::parse(contents.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    moveCorruptFileAside();
    return {};
  }
  Values values;
  for (const auto& [key, json] : parsed.items()) values.insert_or_assign(key, valueFromJSON(json));
  return values;
}

void JsonFilePreferenceStore::moveCorruptFileAside() const {
  const std::string stamp = utcStamp(clock_.wallNow());
  int error = EEXIST;
  // Tries names while they are taken. Success or any error other than EEXIST stops the loop; after
  // 1000 taken names, error is still EEXIST.
  for (int attempt = 1; attempt <= maxAsideAttempts && error == EEXIST; ++attempt) {
    const auto aside = asideName(file_, stamp, attempt);
    error = renameWithoutReplacing(file_, aside);
    if (error == 0) {
      DiagLog::log("Preferences file " + file_.string() + " was unreadable; moved aside to " +
                   aside.filename().string() + " and starting with empty preferences");
      return;
    }
  }
  // The corrupt file stays where it is. The caller still gets empty values, and the next
  // successful write replaces the file.
  DiagLog::log("Preferences file " + file_.string() +
               " was unreadable and could not be moved aside (" + std::strerror(error) +
               "); starting with empty preferences, and the next saved change replaces it");
}

std::error_code JsonFilePreferenceStore::writeFileLocked(const Values& values) const {
  Json object = Json::object();
  for (const auto& [key, value] : values) object[key] = jsonFromValue(value);
  // Two-space indent with non-ASCII left unescaped. Invalid UTF-8 is replaced instead of throwing,
  // and a newline ends the file.
  const std::string bytes =
      object.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";

  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  // Mode 0600 limits the file to its owner.
  return AtomicFile::replaceContents(file_, bytes, 0600);
}

}  // namespace orvessa

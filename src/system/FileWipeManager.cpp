#include "system/FileWipeManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "control/AppPaths.h"

// The wipe works on descriptors and never follows a symbolic link: a link inside the folders is
// removed as a link, whatever it points to, and a folder that is itself a link (or gets swapped
// for one while we work) is refused by O_NOFOLLOW instead of being emptied somewhere else.
//
// However deep a tree is, it holds one folder of it open at a time (with the wiped folder and,
// for a moment, the next folder down and a copy to list it: never more than four descriptors).
// It goes down by opening a sub-folder without following links, and back up through "..", which
// must be the very folder it came down from (same device and inode): a folder moved elsewhere
// while we work would otherwise lead the wipe out of Documents or Downloads. The way back is
// kept as names and identities in memory, and no recursion grows the stack with the depth.

namespace orvessa {
namespace {

constexpr const char* wipedFolders[] = {"Documents", "Downloads"};

std::string describeErrno(int error) { return std::system_category().message(error); }

// A directory descriptor that closes itself.
class Folder {
 public:
  explicit Folder(int descriptor = -1) : descriptor_(descriptor) {}
  ~Folder() { close(); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  Folder& operator=(Folder&& other) noexcept {
    if (this != &other) {
      close();
      descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
  }

  int descriptor() const { return descriptor_; }
  bool isOpen() const { return descriptor_ >= 0; }

 private:
  void close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
  }

  int descriptor_;
};

// Who a folder is, to recognise it when the wipe comes back up to it.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> identityOf(int folder) {
  struct stat status {};
  if (::fstat(folder, &status) != 0) return std::nullopt;
  return FolderIdentity{status.st_dev, status.st_ino};
}

int openFolderAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Every entry name of an open folder, dot-files included ("." and ".." left out). On failure,
// the errno value.
std::optional<std::vector<std::string>> listEntries(int folder, int& error) {
  // fdopendir takes over the descriptor it is given, so hand it a copy.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    error = errno;
    return std::nullopt;
  }
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    error = errno;
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int readError = errno;
  ::closedir(stream);
  if (readError != 0) {
    error = readError;
    return std::nullopt;
  }
  return names;
}

// The first thing that went wrong while removing one entry: the one the report names.
class FirstError {
 public:
  void note(std::string reason) {
    if (!reason_) reason_ = std::move(reason);
  }
  void noteErrno(int error) { note(describeErrno(error)); }
  const std::optional<std::string>& reason() const { return reason_; }

 private:
  std::optional<std::string> reason_;
};

// Empties and removes one folder entry of the wiped folder, whatever its depth, with one of its
// folders open at a time.
class FolderTreeRemoval {
 public:
  FolderTreeRemoval(int wipedFolder, std::string name)
      : wipedFolder_(wipedFolder), name_(std::move(name)) {}

  std::optional<std::string> run() {
    // A top folder that cannot be opened or listed is left as it is, with that reason.
    if (!descend(wipedFolder_, name_)) return firstError_.reason();
    while (!path_.empty()) {
      Level& level = path_.back();
      if (level.next < level.entries.size()) {
        removeEntry(level.entries[level.next++]);
      } else if (!removeFinishedFolder()) {
        return firstError_.reason();
      }
    }
    return firstError_.reason();
  }

 private:
  // A folder on the way down: its name in its parent, who it is, and its entries.
  struct Level {
    std::string name;
    FolderIdentity identity;
    std::vector<std::string> entries;
    std::size_t next = 0;
  };

  // An entry of the current folder: a file or link is unlinked, a folder is gone down into.
  void removeEntry(std::string name) {
    struct stat status {};
    if (::fstatat(current_.descriptor(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      firstError_.noteErrno(errno);
    } else if (S_ISDIR(status.st_mode)) {
      descend(current_.descriptor(), std::move(name));
    } else if (::unlinkat(current_.descriptor(), name.c_str(), 0) != 0) {
      firstError_.noteErrno(errno);
    }
  }

  // Makes folder `name` of `parent` the current one, listed; false (with the reason noted) when
  // it cannot be opened without following a link or cannot be listed.
  bool descend(int parent, std::string name) {
    Folder folder(openFolderAt(parent, name.c_str()));
    if (!folder.isOpen()) {
      firstError_.noteErrno(errno);
      return false;
    }
    const auto identity = identityOf(folder.descriptor());
    int listError = 0;
    auto entries = identity ? listEntries(folder.descriptor(), listError) : std::nullopt;
    if (!entries) {
      firstError_.noteErrno(identity ? listError : errno);
      return false;
    }
    path_.push_back({std::move(name), *identity, std::move(*entries)});
    current_ = std::move(folder);  // closes the parent: only the deepest folder stays open
    return true;
  }

  // Every entry of the current folder has been dealt with: goes back up and removes it (it stays
  // when something in it could not be removed). False when the way back up is lost.
  bool removeFinishedFolder() {
    const std::string finished = std::move(path_.back().name);
    path_.pop_back();
    int parent = wipedFolder_;
    if (path_.empty()) {
      current_ = Folder();
    } else if (ascend(path_.back().identity)) {
      parent = current_.descriptor();
    } else {
      return false;
    }
    if (::unlinkat(parent, finished.c_str(), AT_REMOVEDIR) != 0) firstError_.noteErrno(errno);
    return true;
  }

  bool ascend(const FolderIdentity& expected) {
    Folder parent(::openat(current_.descriptor(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.isOpen()) {
      firstError_.noteErrno(errno);
      return false;
    }
    if (identityOf(parent.descriptor()) != expected) {
      firstError_.note("moved while it was being emptied");
      return false;
    }
    current_ = std::move(parent);
    return true;
  }

  int wipedFolder_;
  std::string name_;
  std::vector<Level> path_;
  Folder current_;
  FirstError firstError_;
};

// Removes one entry of the wiped folder, a folder with everything in it. None, or the reason the
// first thing that could not be removed stayed.
std::optional<std::string> removeEntry(int parent, const std::string& name) {
  struct stat status {};
  if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return describeErrno(errno);
  }
  if (!S_ISDIR(status.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) == 0) return std::nullopt;
    return describeErrno(errno);
  }
  return FolderTreeRemoval(parent, name).run();
}

}  // namespace

std::string FileWipeManager::wipeUserFolders() { return wipeUserFolders(AppPaths::home()); }

std::string FileWipeManager::wipeUserFolders(const std::filesystem::path& home) {
  std::vector<std::string> details;
  int totalDeleted = 0;
  int totalFailed = 0;

  for (const char* folderName : wipedFolders) {
    const auto folderPath = home / folderName;
    Folder folder(openFolderAt(AT_FDCWD, folderPath.c_str()));
    int listError = 0;
    const auto names = folder.isOpen() ? listEntries(folder.descriptor(), listError)
                                       : std::nullopt;
    if (!names) {
      details.push_back(std::string(folderName) + "：無法讀取（可能不存在或無權限）");
      continue;
    }

    int deleted = 0;
    int failed = 0;
    for (const auto& name : *names) {
      if (const auto error = removeEntry(folder.descriptor(), name); !error) {
        ++deleted;
      } else {
        ++failed;
        details.push_back("刪除失敗：" + name + "（" + *error + "）");
      }
    }
    std::string detail = std::string(folderName) + "：刪除 " + std::to_string(deleted) + " 項";
    if (failed > 0) detail += "，失敗 " + std::to_string(failed) + " 項";
    details.push_back(detail);
    totalDeleted += deleted;
    totalFailed += failed;
  }

  std::string summary = "清空完成：共刪除 " + std::to_string(totalDeleted) + " 項";
  if (totalFailed > 0) summary += "，" + std::to_string(totalFailed) + " 項失敗（詳見日誌）";
  details.push_back(summary);

  std::string report;
  for (const auto& detail : details) {
    if (!report.empty()) report += separator;
    report += detail;
  }
  return report;
}

}  // namespace orvessa

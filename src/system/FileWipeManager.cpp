#include "system/FileWipeManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "control/AppPaths.h"

// The wipe works on descriptors and never follows a symbolic link: a link inside the folders is
// removed as a link, whatever it points to, and a folder that is itself a link (or gets swapped
// for one while we work) is refused by O_NOFOLLOW instead of being emptied somewhere else.

namespace orvessa {
namespace {

constexpr const char* wipedFolders[] = {"Documents", "Downloads"};

std::string describeErrno(int error) { return std::system_category().message(error); }

// A directory descriptor that closes itself.
class Folder {
 public:
  explicit Folder(int descriptor) : descriptor_(descriptor) {}
  ~Folder() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int descriptor() const { return descriptor_; }
  bool isOpen() const { return descriptor_ >= 0; }

 private:
  int descriptor_;
};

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

// Removes one entry of `parent`, a sub-folder with everything in it. Returns 0 or the errno value
// of the first thing that could not be removed.
int removeEntry(int parent, const std::string& name) {
  struct stat status {};
  if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(status.st_mode)) {
    return ::unlinkat(parent, name.c_str(), 0) == 0 ? 0 : errno;
  }
  int firstError = 0;
  {
    Folder folder(openFolderAt(parent, name.c_str()));
    if (!folder.isOpen()) return errno;
    int listError = 0;
    const auto names = listEntries(folder.descriptor(), listError);
    if (!names) return listError;
    for (const auto& child : *names) {
      const int error = removeEntry(folder.descriptor(), child);
      if (error != 0 && firstError == 0) firstError = error;
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    return firstError != 0 ? firstError : errno;
  }
  return 0;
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
      if (const int error = removeEntry(folder.descriptor(), name); error == 0) {
        ++deleted;
      } else {
        ++failed;
        details.push_back("刪除失敗：" + name + "（" + describeErrno(error) + "）");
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

/*
 * Checks and installs, as root, the release package the student service left in its hand-off
 * folder. run opens that folder without following a link, checks its owner, makes a private work
 * folder and passes both to checkAndInstall. It then removes the work folder whatever the outcome
 * and logs one final line. checkAndInstall opens both files through openServiceFile and copies
 * them, each bounded by copyBounded: the package to the work folder, the signature to memory. From
 * then on it reads only the copy, in this order: signature, Package and Version fields through
 * readField, version comparison, installation. The first step that fails returns its refusal and
 * the rest are skipped.
 */
#include "system/PackageUpdateInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "control/TextTrimming.h"
#include "control/WriteAll.h"
#include "system/ChildProcessRunner.h"
#include "system/PackageUpdateHandOff.h"
#include "system/ReleaseSignature.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;
using Case = UpdateInstallRefusal::Case;

// The C library's message for an errno value, used inside the parentheses of each refusal that
// reports a system error.
std::string errnoText(int error) { return std::strerror(error); }

// A descriptor closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int value = -1) : value_(value) {}
  // A negative value means no descriptor, so the default of -1 closes nothing.
  ~Descriptor() {
    if (value_ >= 0) ::close(value_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return value_; }
  // Closes the held descriptor before taking the new one; reset(-1) closes early without taking
  // another, as checkAndInstall does with the written copy.
  void reset(int value) {
    if (value_ >= 0) ::close(value_);
    value_ = value;
  }

 private:
  int value_;
};

// Opens `name` in `folder` for reading as the service's own plain file, or says why not. Never
// through a link, and never waiting on a pipe someone left under that name.
std::optional<UpdateInstallRefusal> openServiceFile(int folder, const char* name,
                                                    std::uint32_t owner, Descriptor& file) {
  // O_NONBLOCK keeps open from hanging on a FIFO left under the name, and O_NOFOLLOW makes a link
  // in the last component fail with ELOOP, reported as unsafe below.
  file.reset(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    // errno is saved at once, before any other call can overwrite it.
    const int error = errno;
    if (error == ENOENT) return UpdateInstallRefusal(Case::missing, std::string("沒有 ") + name);
    if (error == ELOOP) {
      return UpdateInstallRefusal(Case::unsafeFile, std::string(name) + " 是符號連結");
    }
    return UpdateInstallRefusal(Case::notPrepared,
                                std::string("無法開啟 ") + name + "（" + errnoText(error) + "）");
  }
  // fstat on the open descriptor, not a new lookup by name, so the checks describe the very file
  // that will be read even if the name is replaced afterwards.
  struct stat facts {};
  if (::fstat(file.get(), &facts) != 0) {
    return UpdateInstallRefusal(Case::notPrepared,
                                std::string("無法讀取 ") + name + "（" + errnoText(errno) + "）");
  }
  // Only a regular file passes; a FIFO, device or folder that opened above is refused here.
  if (!S_ISREG(facts.st_mode)) {
    return UpdateInstallRefusal(Case::unsafeFile, std::string(name) + " 不是一般檔案");
  }
  // A file the service user made has st_uid equal to serviceUID; one that root or another user
  // left there is refused, though root could read it.
  if (facts.st_uid != owner) {
    return UpdateInstallRefusal(Case::unsafeFile, std::string(name) + " 的擁有者是 uid " +
                                                      std::to_string(facts.st_uid) + "，不是 uid " +
                                                      std::to_string(owner));
  }
  return std::nullopt;
}

// Reads at most `limit` bytes of `from`, writing them to `to` (when given) or to `text`; false
// when there are more, or reading or writing fails (`error` then holds why).
bool copyBounded(int from, int to, std::string* text, std::uint64_t limit, std::string& error) {
  // 64 KiB buffer on the stack; each read takes at most that much.
  char buffer[1 << 16];
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t count = ::read(from, buffer, sizeof buffer);
    // A read interrupted by a signal is retried.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      error = errnoText(errno);
      return false;
    }
    // End of data within the limit is success; an empty source gives true with nothing copied.
    if (count == 0) return true;
    total += static_cast<std::uint64_t>(count);
    // The total is tested before the chunk is kept: with limit 4096, a read that takes the total
    // to 5000 fails and that chunk is not stored, while a source of exactly 4096 bytes passes.
    if (total > limit) {
      error = "超過 " + std::to_string(limit) + " 位元組";
      return false;
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(count));
    // With `text` given, `to` is not used; the signature is read this way with -1.
    if (text) {
      text->append(chunk);
    } else if (!writeAll(to, chunk)) {
      error = errnoText(errno);
      return false;
    }
  }
}

// A Debian version as the package manager writes it; anything else (a leading "-" that a tool
// would read as an option among them) is not passed on.
bool isPlainVersion(std::string_view version) {
  // At most 128 characters and a leading digit, so an empty field or "-x" is refused; after that
  // only letters, digits and . + ~ : - are allowed. "1:2.4.0~rc1-1" passes; "2.4 beta" fails on
  // the space.
  if (version.empty() || version.size() > 128) return false;
  if (version.front() < '0' || version.front() > '9') return false;
  return std::all_of(version.begin(), version.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '.' || c == '+' || c == '~' || c == ':' || c == '-';
  });
}

}  // namespace

PackageUpdateInstaller::PackageUpdateInstaller(Settings settings, ChildProcessRunner& processes,
                                               std::function<void(const std::string&)> log)
    : settings_(std::move(settings)), processes_(processes), log_(std::move(log)) {}

std::optional<UpdateInstallRefusal> PackageUpdateInstaller::run() {
  // All checking runs inside this lambda so that every return, refusal or success, reaches the
  // single log line below.
  auto result = [&]() -> std::optional<UpdateInstallRefusal> {
    log_("正在檢查學生服務準備的更新套件：" + settings_.handOffFolder.string());
    // Later files are opened relative to this descriptor, so renaming the folder's path after this
    // point cannot redirect them; a link or a non-folder here gives ELOOP or ENOTDIR.
    Descriptor folder(::open(settings_.handOffFolder.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
      const int error = errno;
      if (error == ENOENT) return UpdateInstallRefusal(Case::missing, "沒有更新資料夾");
      if (error == ELOOP || error == ENOTDIR) {
        return UpdateInstallRefusal(Case::unsafeFile, "更新資料夾不是資料夾（或是符號連結）");
      }
      return UpdateInstallRefusal(Case::notPrepared,
                                  "無法開啟更新資料夾（" + errnoText(error) + "）");
    }
    struct stat facts {};
    // Ownership is read from the open folder; an fstat failure is refused the same way as a wrong
    // owner.
    if (::fstat(folder.get(), &facts) != 0 || facts.st_uid != settings_.serviceUID) {
      return UpdateInstallRefusal(Case::unsafeFile, "更新資料夾不屬於學生服務的使用者");
    }
    // mkdtemp replaces the six X characters with a unique name and creates the folder with mode
    // 0700, reachable by its owner only.
    std::string pattern = (settings_.workParent / "orvessa-update-install.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return UpdateInstallRefusal(Case::notPrepared,
                                  "無法建立私有的工作資料夾（" + errnoText(errno) + "）");
    }
    // The buffer now holds the created name, not the pattern.
    const fs::path work = pattern;
    auto outcome = checkAndInstall(folder.get(), work);
    // Removal errors are ignored; the outcome of the checks and installation is what run reports.
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return outcome;
  }();
  // A refusal logs its own line(); success logs a fixed line.
  log_(result ? result->line() : "更新套件已安裝");
  return result;
}

std::optional<UpdateInstallRefusal> PackageUpdateInstaller::checkAndInstall(int folder,
                                                                            const fs::path& work) {
  // Both files are opened before anything is copied, so a missing or unsafe signature is refused
  // without copying a package of up to maxPackageBytes.
  Descriptor package;
  if (auto refusal = openServiceFile(folder, PackageUpdateHandOff::packageFileName,
                                     settings_.serviceUID, package)) {
    return refusal;
  }
  Descriptor signatureFile;
  if (auto refusal = openServiceFile(folder, PackageUpdateHandOff::signatureFileName,
                                     settings_.serviceUID, signatureFile)) {
    return refusal;
  }

  // The private copy: from here on nothing the service does can change what is checked and
  // installed. The package manager wants the ".deb" ending.
  const fs::path copy = work / (settings_.packageName + ".deb");
  // O_CREAT with O_EXCL only creates a new file, mode 0600; with packageName "orvessa-student" the
  // copy is work/orvessa-student.deb.
  Descriptor target(
      ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  std::string error;
  if (target.get() < 0) {
    return UpdateInstallRefusal(Case::notPrepared, "無法建立私有副本（" + errnoText(errno) + "）");
  }
  // Bounded by maxPackageBytes, 1 GiB by default; a larger package fails with a partial copy,
  // which run removes with the work folder.
  if (!copyBounded(package.get(), target.get(), nullptr, settings_.maxPackageBytes, error)) {
    return UpdateInstallRefusal(Case::notPrepared, "無法複製更新套件（" + error + "）");
  }
  // Closes the finished copy before it is verified and handed to the tools, which open it by path.
  target.reset(-1);
  std::string signature;
  // The signature goes to memory, at most maxSignatureBytes (4 << 10 = 4096 bytes).
  if (!copyBounded(signatureFile.get(), -1, &signature, maxSignatureBytes, error)) {
    return UpdateInstallRefusal(Case::signature, "簽章檔無法讀取（" + error + "）");
  }
  log_("已複製更新套件到私有資料夾：" + copy.string());

  if (auto problem = ReleaseSignature::verify(copy, signature, settings_.signerKey)) {
    return UpdateInstallRefusal(Case::signature, problem->description());
  }
  log_("簽章相符：更新套件由已安裝版本的簽署者簽署");

  std::string name;
  // Fields are read only after the signature matched, so the field tool never parses unsigned
  // bytes.
  if (auto refusal = readField(copy, "Package", name)) return refusal;
  if (name != settings_.packageName) {
    return UpdateInstallRefusal(Case::wrongPackage,
                                "套件名稱是 " + name + "，不是 " + settings_.packageName);
  }
  std::string version;
  if (auto refusal = readField(copy, "Version", version)) return refusal;
  // The version is checked before it becomes an argument of the comparison command.
  if (!isPlainVersion(version)) {
    return UpdateInstallRefusal(Case::wrongPackage, "套件的版本欄位無法辨識");
  }
  std::vector<std::string> compare = settings_.compareVersions;
  // With compareVersions {"dpkg"}, version 2.1 and installed 2.0, the command is dpkg
  // --compare-versions 2.1 gt 2.0.
  compare.insert(compare.end(), {"--compare-versions", version, "gt", settings_.installedVersion});
  // None means the command succeeded, that is, the package is newer; a value is the failure's
  // text.
  if (const auto answer = processes_.runToEnd(compare)) {
    // The comparison answers "no" with status 1; anything else is a failure to compare.
    if (*answer == "exit status 1" || answer->starts_with("exit status 1:")) {
      return UpdateInstallRefusal(Case::notNewer,
                                  "套件版本 " + version + "，已安裝 " + settings_.installedVersion);
    }
    return UpdateInstallRefusal(Case::notPrepared, "無法比較版本（" + *answer + "）");
  }

  log_("正在安裝 " + name + " " + version + "（已安裝 " + settings_.installedVersion + "）");
  // The private copy's path is the last argument of the installer's argument list.
  std::vector<std::string> install = settings_.install;
  install.push_back(copy.string());
  // The installer's failure text becomes the refusal as it is.
  if (const auto failure = processes_.runToEnd(install)) {
    return UpdateInstallRefusal(Case::installFailed, *failure);
  }
  return std::nullopt;
}

std::optional<UpdateInstallRefusal> PackageUpdateInstaller::readField(const fs::path& package,
                                                                      const char* name,
                                                                      std::string& value) {
  // Any failure runForOutput reports, including output over maxFieldBytes (1024), refuses the
  // package as the wrong one.
  std::vector<std::string> command = settings_.readField;
  command.insert(command.end(), {"--field", package.string(), name});
  std::string output;
  if (const auto failure = processes_.runForOutput(command, output, maxFieldBytes)) {
    return UpdateInstallRefusal(Case::wrongPackage,
                                std::string("無法讀取套件的 ") + name + " 欄位（" + *failure + "）");
  }
  // Surrounding whitespace and newlines are trimmed, so "orvessa-student\n" equals the packageName
  // "orvessa-student".
  value = std::string(TextTrimming::trimmedWhitespaceAndNewlines(output));
  return std::nullopt;
}

}  // namespace orvessa

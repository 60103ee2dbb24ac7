// Step one of an update: download, verify, unpack and stage.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "control/AtomicFile.h"
#include "control/DiagLog.h"
#include "control/PeerText.h"
#include "control/RandomUUID.h"
#include "control/TextTrimming.h"
#include "system/HttpClient.h"
#include "system/PackageUpdateHandOff.h"
#include "system/ReleaseArchive.h"
#include "system/ReleaseSignature.h"
#include "system/UpdateChecker.h"
#include "system/UpdateWorker.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view workFolderPrefix = "orvessa_update_";

// The work folder of one download, removed with everything in it however step one ends. It is
// made private (0700) and holds an advisory lock for as long as it lives: a copy of the program
// starting meanwhile sees the lock and leaves the folder alone, while a folder whose process was
// killed has lost its lock and is removed at the next start.
class WorkFolder {
 public:
  WorkFolder()
      : path_(fs::temp_directory_path() / (std::string(workFolderPrefix) + randomUUID())) {}
  ~WorkFolder() {
    std::error_code ignored;
    if (descriptor_ >= 0) fs::remove_all(path_, ignored);
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

  std::error_code create() {
    if (::mkdir(path_.c_str(), 0700) != 0) return {errno, std::generic_category()};
    descriptor_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor_ < 0 || ::flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
      const std::error_code error(errno, std::generic_category());
      if (descriptor_ < 0) ::rmdir(path_.c_str());
      return error;
    }
    return {};
  }

 private:
  fs::path path_;
  int descriptor_ = -1;
};

// A byte count as the user reads it in a message: "512 MiB", "4 KiB", "1000 位元組".
std::string sizeText(std::uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " 位元組";
}

std::string pathOfAddress(const std::string& url) {
  auto path = url.substr(0, url.find_first_of("?#"));
  return TextTrimming::asciiLowercased(path);
}

UpdateError fileError(const std::string& what, const std::error_code& error) {
  return UpdateError::fileOperationFailed(what + "（" + error.message() + "）");
}

// The application tree: the first folder, in name order, that holds the program.
std::optional<fs::path> findApplicationTree(const fs::path& unpacked) {
  std::vector<fs::path> folders;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(unpacked, error)) {
    if (entry.is_directory() && !entry.is_symlink()) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    const auto program = folder / "bin" / Installation::programName;
    if (fs::is_regular_file(fs::symlink_status(program, error))) return folder;
  }
  return std::nullopt;
}

// Replaces the staging folder's content with `source`, copied as `name`. What a failed copy
// left is removed, so nothing half-copied is ever staged.
UpdateChecker::PrepareResult copyIntoStaging(const fs::path& source, const std::string& name) {
  const auto staging = Installation::stagingFolder();
  const auto target = staging / name;
  std::error_code error;
  fs::remove_all(target, error);
  if (error) return fileError("無法移除先前準備的更新 " + target.string(), error);
  fs::create_directories(staging, error);
  if (error) return fileError("無法建立資料夾 " + staging.string(), error);
  fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) {
    std::error_code ignored;
    fs::remove_all(target, ignored);
    return fileError("無法複製更新到 " + target.string(), error);
  }
  return target;
}

}  // namespace

void UpdateChecker::removeLeftoverWorkFolders() {
  std::error_code error;
  const auto folder = fs::temp_directory_path(error);
  if (error) return;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const auto path = entry.path();
    if (!path.filename().string().starts_with(workFolderPrefix)) continue;
    // Only this user's own folders, never through a link.
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid()) {
      continue;
    }
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) continue;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
      DiagLog::log("已移除先前未完成的更新暫存資料夾 " + path.string());
    }
    ::close(descriptor);
  }
}

void UpdateChecker::report(const ProgressHandler& handler, double fraction, std::string text) {
  if (!handler) return;
  services_.mainQueue->post(
      [handler, fraction, text = std::move(text)] { handler(fraction, text); });
}

void UpdateChecker::downloadAndPrepareInPlaceUpdate(const std::string& url,
                                                    std::optional<std::uint64_t> declaredSize,
                                                    ProgressHandler progressHandler,
                                                    PrepareCompletion completion) {
  std::weak_ptr<UpdateChecker> weak = weak_from_this();
  auto mainQueue = services_.mainQueue;
  worker_->post([weak, mainQueue, url, declaredSize, progressHandler = std::move(progressHandler),
                 completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return;
    auto result = self->prepare(url, declaredSize, progressHandler);
    // The program is ending: nobody waits for the outcome.
    if (self->worker_->isStopping()) return;
    mainQueue->post([completion, result = std::move(result)] { completion(result); });
  });
}

UpdateChecker::PrepareResult UpdateChecker::prepare(const std::string& url,
                                                    std::optional<std::uint64_t> declaredSize,
                                                    const ProgressHandler& progressHandler) {
  if (!pathOfAddress(url).ends_with(TextTrimming::asciiLowercased(assetSuffix()))) {
    // No asset for this installation: the address is the release page, for the user to read.
    if (services_.openURL) services_.mainQueue->post([open = services_.openURL, url] { open(url); });
    return UpdateError::of(UpdateError::Case::invalidAssetType);
  }
  // Whatever was staged before is forgotten by the caller from now on; a failed download must
  // leave nothing staged behind it.
  std::error_code ignored;
  fs::remove_all(Installation::stagingFolder(), ignored);
  if (installsThroughRootInstaller()) fs::remove_all(services_.packageHandOff, ignored);

  // A release that declares more than the ceiling is not even asked for.
  const auto ceiling = maxAssetBytes();
  if (declaredSize && *declaredSize > ceiling) {
    return UpdateError::answerTooLarge("更新檔", sizeText(ceiling));
  }
  const auto assetCap = std::min(declaredSize.value_or(ceiling), ceiling);

  WorkFolder work;
  if (const auto error = work.create()) {
    return fileError("無法建立資料夾 " + work.path().string(), error);
  }
  const bool tree = installation().kind == Installation::Kind::perUserTree;
  const auto asset = work.path() / (tree ? "update.tar.gz" : "update.deb");

  auto lastReport = std::chrono::steady_clock::time_point{};
  const auto& rate = services_.minimumDownloadRate;
  const auto response = HttpClient::download(
      url, asset,
      {.maxBytes = assetCap,
       .timeout = std::chrono::seconds(0),
       .minimumBytesPerSecond = rate.bytesPerSecond,
       .slowWindow = rate.window},
      [&](std::uint64_t received, std::uint64_t total) {
        if (worker_->isStopping()) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport < progressInterval) return true;
        lastReport = now;
        double fraction = 0;
        if (total >= 1) {
          fraction = std::min(static_cast<double>(received) / static_cast<double>(total) *
                                  downloadShare,
                              downloadShare);
        }
        const int percent = static_cast<int>(fraction * 100);
        report(progressHandler, fraction, "正在下載更新 (" + std::to_string(percent) + "%)...");
        return true;
      });
  switch (response.failure) {
    case HttpResponse::Failure::none:
      break;
    case HttpResponse::Failure::tooLarge:
      return UpdateError::answerTooLarge("更新檔", sizeText(assetCap));
    case HttpResponse::Failure::tooSlow:
      return UpdateError::downloadStalled("連續 " + std::to_string(rate.window.count()) +
                                          " 秒低於每秒 " + std::to_string(rate.bytesPerSecond) +
                                          " 位元組");
    case HttpResponse::Failure::transport:
    case HttpResponse::Failure::stopped:
      return UpdateError::transportFailed(response.error);
  }
  if (response.status < 200 || response.status > 299) {
    return UpdateError::downloadFailed(response.status);
  }
  if (TextTrimming::asciiLowercased(response.contentType).find("html") != std::string::npos) {
    return UpdateError::of(UpdateError::Case::invalidAssetType);
  }

  // An asset published without its signature is refused like a forged one.
  const auto signature =
      HttpClient::get(url + ".sig", {}, true, {.maxBytes = maxSignatureBytes},
                      [this](std::uint64_t, std::uint64_t) { return !worker_->isStopping(); });
  if (signature.failure == HttpResponse::Failure::tooLarge) {
    return UpdateError::answerTooLarge("簽章檔", sizeText(maxSignatureBytes));
  }
  if (!signature.transportOK) return UpdateError::transportFailed(signature.error);
  if (signature.status != 200) return UpdateError::of(UpdateError::Case::signatureInvalid);

  report(progressHandler, 0.9, "正在解壓並準備更新...");
  // Verified before unpacking, so the unpacker never reads bytes the signer did not sign.
  if (auto problem = ReleaseSignature::verify(asset, signature.body, installation().signerKey())) {
    return *problem;
  }
  auto result = tree ? stageTree(work.path(), asset) : stagePackage(asset, signature.body);
  if (std::holds_alternative<fs::path>(result)) {
    report(progressHandler, 1.0, "更新已就緒，點擊重啟即可完成");
  }
  return result;
}

UpdateChecker::PrepareResult UpdateChecker::stageTree(const fs::path& workFolder,
                                                      const fs::path& archive) {
  const auto unpacked = workFolder / "unpacked";
  std::error_code error;
  fs::create_directories(unpacked, error);
  if (error) return fileError("無法建立資料夾 " + unpacked.string(), error);
  std::error_code sizeError;
  const auto archiveSize = fs::file_size(archive, sizeError);
  if (sizeError) return fileError("無法讀取 " + archive.string(), sizeError);
  const ReleaseArchive::Limits limits{
      .maxBytes = ReleaseArchive::unpackedLimitFor(archiveSize),
      .stopping = [this] { return worker_->isStopping(); },
  };
  if (const auto problem = ReleaseArchive::extract(archive, unpacked, limits)) {
    // The archive's own names may appear in the reason: cleaned like any stranger's text.
    return UpdateError::mountFailed(PeerText::forLog(*problem));
  }
  const auto tree = findApplicationTree(unpacked);
  if (!tree) return UpdateError::of(UpdateError::Case::noAppBundleFound);
  // The new tree must carry the same signer forward, or the next update could not be checked.
  const Installation candidate{.kind = Installation::Kind::perUserTree, .root = *tree};
  const auto installedSigner = installation().signerKey();
  const auto candidateSigner = candidate.signerKey();
  if (!installedSigner || !candidateSigner ||
      !ReleaseSignature::sameSigner(*installedSigner, *candidateSigner)) {
    return UpdateError::of(UpdateError::Case::signatureMismatch);
  }
  return copyIntoStaging(*tree, tree->filename().string());
}

UpdateChecker::PrepareResult UpdateChecker::stagePackage(const fs::path& package,
                                                         const std::string& signature) {
  if (installsThroughRootInstaller()) return handOffPackage(package, signature);
  return copyIntoStaging(package, assetName());
}

UpdateChecker::PrepareResult UpdateChecker::handOffPackage(const fs::path& package,
                                                           const std::string& signature) {
  const auto& folder = services_.packageHandOff;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fileError("無法建立資料夾 " + folder.string(), error);
  // The service's own: root reads it, no one else.
  fs::permissions(folder, fs::perms::owner_all, error);
  if (error) return fileError("無法設定 " + folder.string(), error);
  // The package under its final name only once it is whole.
  const auto target = folder / PackageUpdateHandOff::packageFileName;
  const auto partial = folder / (std::string(PackageUpdateHandOff::packageFileName) + ".partial");
  fs::copy_file(package, partial, fs::copy_options::overwrite_existing, error);
  if (!error) fs::rename(partial, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return fileError("無法複製更新到 " + target.string(), error);
  }
  const auto signatureFile = folder / PackageUpdateHandOff::signatureFileName;
  if (auto failed = AtomicFile::replaceContents(signatureFile, signature, 0600)) {
    std::error_code ignored;
    fs::remove(target, ignored);
    return fileError("無法寫入 " + signatureFile.string(), failed);
  }
  return target;
}

}  // namespace orvessa

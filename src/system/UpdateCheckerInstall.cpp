// Step one of an update: download, verify, unpack and stage.
#include <algorithm>
#include <system_error>

#include "control/RandomUUID.h"
#include "control/TextTrimming.h"
#include "system/HttpClient.h"
#include "system/ReleaseArchive.h"
#include "system/ReleaseSignature.h"
#include "system/UpdateChecker.h"
#include "system/UpdateWorker.h"

namespace orvessa {
namespace {

namespace fs = std::filesystem;

// The work folder of one download, removed with everything in it however step one ends.
class WorkFolder {
 public:
  WorkFolder() : path_(fs::temp_directory_path() / ("orvessa_update_" + randomUUID())) {}
  ~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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

void UpdateChecker::report(const ProgressHandler& handler, double fraction, std::string text) {
  if (!handler) return;
  services_.mainQueue->post(
      [handler, fraction, text = std::move(text)] { handler(fraction, text); });
}

void UpdateChecker::downloadAndPrepareInPlaceUpdate(const std::string& url,
                                                    ProgressHandler progressHandler,
                                                    PrepareCompletion completion) {
  std::weak_ptr<UpdateChecker> weak = weak_from_this();
  auto mainQueue = services_.mainQueue;
  worker_->post([weak, mainQueue, url, progressHandler = std::move(progressHandler),
                 completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return;
    auto result = self->prepare(url, progressHandler);
    mainQueue->post([completion, result = std::move(result)] { completion(result); });
  });
}

UpdateChecker::PrepareResult UpdateChecker::prepare(const std::string& url,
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

  WorkFolder work;
  std::error_code error;
  fs::create_directories(work.path(), error);
  if (error) return fileError("無法建立資料夾 " + work.path().string(), error);
  const bool tree = installation().kind == Installation::Kind::perUserTree;
  const auto asset = work.path() / (tree ? "update.tar.gz" : "update.deb");

  auto lastReport = std::chrono::steady_clock::time_point{};
  const auto response = HttpClient::download(
      url, asset, [&](std::uint64_t received, std::uint64_t total) {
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
  if (!response.transportOK) return UpdateError::transportFailed(response.error);
  if (response.status < 200 || response.status > 299) {
    return UpdateError::downloadFailed(response.status);
  }
  if (TextTrimming::asciiLowercased(response.contentType).find("html") != std::string::npos) {
    return UpdateError::of(UpdateError::Case::invalidAssetType);
  }

  // An asset published without its signature is refused like a forged one.
  const auto signature = HttpClient::get(url + ".sig", {}, true);
  if (!signature.transportOK) return UpdateError::transportFailed(signature.error);
  if (signature.status != 200) return UpdateError::of(UpdateError::Case::signatureInvalid);

  report(progressHandler, 0.9, "正在解壓並準備更新...");
  // Verified before unpacking, so the unpacker never reads bytes the signer did not sign.
  if (auto problem = ReleaseSignature::verify(asset, signature.body, installation().signerKey())) {
    return *problem;
  }
  auto result = tree ? stageTree(work.path(), asset) : stagePackage(asset);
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
  if (ReleaseArchive::extract(archive, unpacked)) {
    return UpdateError::of(UpdateError::Case::mountFailed);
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

UpdateChecker::PrepareResult UpdateChecker::stagePackage(const fs::path& package) {
  return copyIntoStaging(package, assetName());
}

}  // namespace orvessa

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/PreferenceKeys.h"
#include "runtime/SerialQueue.h"
#include "system/BuildIdentity.h"
#include "system/Installation.h"
#include "system/ServiceManagerRestart.h"
#include "system/UpdateChannel.h"
#include "system/UpdateError.h"
#include "system/UpdateInfo.h"

namespace orvessa {

class ChildProcessRunner;
class PreferenceStore;
class RootUpdateInstaller;
class UpdateWorker;

// Finds, fetches and installs newer releases of this program from the configured release
// service (UpdateSource).
//
// The check asks the service's REST API for the release of the channel (or, for the latest
// release, falls back to the web page's redirect), picks the asset that fits this build and
// installation, and compares versions. Step one downloads that asset and its signature, checks
// that the installed copy's signer signed it, unpacks it safely and stages it under
// $XDG_DATA_HOME/orvessa/StagedUpdate. Step two swaps a staged per-user tree in with a small
// script once this process has ended, or hands a staged package to the package manager through
// the privileged installer ("pkexec", ORVESSA_PRIVILEGED_INSTALLER or the preference
// "orvessa.update.privilegedInstaller"), and then restarts the program. The system service,
// which may not install anything itself, leaves the package and its signature in its hand-off
// folder instead (PackageUpdateHandOff) and has the root installer's unit install them.
//
// Call everything on the main queue. The network, file and package-manager work runs on the
// update's own thread (UpdateWorker); every completion and progress report comes back on the
// main queue, holding the checker weakly.
class UpdateChecker : public std::enable_shared_from_this<UpdateChecker> {
 public:
  static constexpr const char* channelDefaultsKey = PreferenceKeys::updateChannel;
  static constexpr const char* privilegedInstallerVariable = "ORVESSA_PRIVILEGED_INSTALLER";
  static constexpr const char* defaultPrivilegedInstaller = "pkexec";
  static constexpr const char* packageManager = "/usr/bin/apt-get";
  // The download fills this much of the progress bar; unpacking and staging the rest.
  static constexpr double downloadShare = 0.85;
  static constexpr std::chrono::milliseconds progressInterval{200};

  // Every answer of the release service is bounded, as any stranger's: the API's JSON, a
  // signature file, and an asset (by the size its release declares and by a ceiling).
  static constexpr std::uint64_t maxJSONBytes = 1 << 20;
  static constexpr std::uint64_t maxSignatureBytes = 4 << 10;
  static constexpr std::uint64_t defaultMaxAssetMiB = 512;
  // The ceiling in MiB: this variable, else the preference "orvessa.update.maxAssetMiB", else
  // the default.
  static constexpr const char* maxAssetMiBVariable = "ORVESSA_UPDATE_MAX_ASSET_MIB";
  // Texts of the service (tag, names) are cleaned as peer text and cut to this many bytes
  // before they reach a log or the screen.
  static constexpr std::size_t maxServiceTextBytes = 128;

  // A download slower than `bytesPerSecond` over a whole `window` is abandoned: a server that
  // drips a byte at a time would otherwise hold the update (and its partial file) for ever.
  struct MinimumRate {
    std::uint32_t bytesPerSecond = 1024;
    std::chrono::seconds window{30};
  };

  struct Services {
    std::shared_ptr<SerialQueue> mainQueue;
    std::shared_ptr<PreferenceStore> preferences;
    // The privileged installer and the restart script are started through it.
    std::shared_ptr<ChildProcessRunner> processes;
    BuildIdentity build = BuildIdentity::current();
    Installation installation = Installation::of();
    // A service manager restarts this process when it ends: the update then starts no copy of
    // its own.
    bool restartedByServiceManager = ServiceManagerRestart::restartsThisProcess();
    // Shows a release page in the user's browser (main queue).
    std::function<void(const std::string& url)> openURL;
    MinimumRate minimumDownloadRate = {};
    // The system service's way for a package: step one leaves the package and its signature in
    // `packageHandOff` under the names the root installer looks for, and step two has
    // `rootInstaller` install them. None: the privileged installer, as a one-process run does.
    std::shared_ptr<RootUpdateInstaller> rootInstaller = nullptr;
    std::filesystem::path packageHandOff = {};
  };

  using CheckCompletion = std::function<void(std::optional<UpdateInfo> info, bool succeeded)>;
  using ProgressHandler = std::function<void(double fraction, const std::string& text)>;
  using PrepareResult = std::variant<std::filesystem::path, UpdateError>;
  using PrepareCompletion = std::function<void(PrepareResult result)>;
  using ApplyCompletion = std::function<void(std::optional<UpdateError> error)>;

  static std::shared_ptr<UpdateChecker> create(Services services);
  ~UpdateChecker();

  // Whether a release service is configured; without one a check skips with one log line.
  bool isConfigured() const;
  // The ceiling of an asset's download, in bytes.
  std::uint64_t maxAssetBytes() const;
  // Ends the update's work now (the program is ending): a download under way stops at once,
  // its work folder is removed, and no completion follows. Returns once the thread is idle.
  void stop();
  const BuildIdentity& build() const { return services_.build; }
  const Installation& installation() const { return services_.installation; }
  // Whether a package update is installed by the root installer's unit (the system service).
  bool installsThroughRootInstaller() const;

  // "Orvessa-" ["Alpha-"] ("Teacher" | "Student") and the installation's suffix with Debian's
  // name of the architecture ("-linux-amd64.tar.gz" for a per-user tree, "-linux-amd64.deb" for
  // a package).
  std::string assetName() const;
  std::string assetSuffix() const;

  static std::optional<UpdateChannel> preferredChannel(const PreferenceStore& preferences);
  static void setPreferredChannel(PreferenceStore& preferences,
                                  std::optional<UpdateChannel> channel);
  // Trimmed, one leading "v" or "V" removed, lower-cased.
  static std::string normalize(std::string_view version);
  // Numeric comparison of the numbers in each text, a missing position counting as 0.
  static bool isOlder(std::string_view version, std::string_view than);

  // The whole check: completion(info when newer, whether the service answered).
  void checkForUpdate(CheckCompletion completion);
  // Step one: the staged tree or package, or why not; progress 0 to 0.85 while downloading,
  // then 0.9 and 1.0. `declaredSize` is the size the release declares for the asset.
  void downloadAndPrepareInPlaceUpdate(const std::string& url,
                                       std::optional<std::uint64_t> declaredSize,
                                       ProgressHandler progressHandler,
                                       PrepareCompletion completion);
  // Step two for what step one staged. On none the program should quit now: the staged tree has
  // been swapped in, or the package manager installed the package, or the restart script waits
  // to do the swap. Then either the script relaunches the program with `arguments`, or the
  // service manager restarts it. An error leaves the program as it was.
  void restartAndApplyUpdate(const std::filesystem::path& stagedAppURL,
                             std::vector<std::string> arguments, ApplyCompletion completion);

  // The restart script's text.
  static const char* restartScript();

  // Removes the work folders (temporary folder + "orvessa_update_*") of this user's downloads
  // that ended without cleaning up (the program was killed); a folder whose download is still
  // under way in another copy of the program is locked and stays.
  static void removeLeftoverWorkFolders();

  // Blocking parts, exposed for the tests of their rules; the update thread runs them.
  std::optional<UpdateInfo> check();
  PrepareResult prepare(const std::string& url, std::optional<std::uint64_t> declaredSize,
                        const ProgressHandler& progressHandler);

 private:
  struct PrivateTag {};

 public:
  UpdateChecker(PrivateTag, Services services);

 private:
  PrepareResult stageTree(const std::filesystem::path& workFolder,
                          const std::filesystem::path& archive);
  PrepareResult stagePackage(const std::filesystem::path& package, const std::string& signature);
  // The package and its signature, under the root installer's names in the hand-off folder.
  PrepareResult handOffPackage(const std::filesystem::path& package, const std::string& signature);
  // Writes the restart script and starts it: on its own to relaunch the program, or to its end
  // when the service manager restarts the program. An empty `staged` swaps nothing.
  std::optional<UpdateError> runRestartScript(const std::filesystem::path& staged,
                                              const std::vector<std::string>& arguments);
  // Runs `work` on the update thread and hands its outcome to `completion` on the main queue.
  void onUpdateThread(std::function<std::optional<UpdateError>(UpdateChecker&)> work,
                      ApplyCompletion completion);
  std::string privilegedInstaller() const;
  void report(const ProgressHandler& handler, double fraction, std::string text);

  Services services_;
  std::unique_ptr<UpdateWorker> worker_;
};

}  // namespace orvessa

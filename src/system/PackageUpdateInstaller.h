#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "system/UpdateInstallRefusal.h"

namespace orvessa {

class ChildProcessRunner;

// The root installer's work: installs the release package the student service left in its
// hand-off folder (PackageUpdateHandOff), after checking it again itself.
//
// Everything it reads there belongs to a less trusted user, who may change it at any moment. So
// the folder and each file are opened without following a link and must be that user's plain
// files; the package is copied into a private folder of root's before anything is checked, and
// every check and the installation read that copy only, so nothing can be swapped in between.
// The copy must be signed by the installed package's signer, be the product's package and carry
// a newer version than the installed one; the package manager is then given it as an argument
// list, never through a shell. Each step is one line to `log`.
class PackageUpdateInstaller {
 public:
  static constexpr std::uint64_t defaultMaxPackageBytes = std::uint64_t{1} << 30;
  static constexpr std::uint64_t maxSignatureBytes = 4 << 10;
  static constexpr std::size_t maxFieldBytes = 1024;

  struct Settings {
    std::filesystem::path handOffFolder;
    std::uint32_t serviceUID = 0;  // who must own the folder and the files
    // The installed package's signer (base64 of the raw Ed25519 key); none refuses every package.
    std::optional<std::string> signerKey;
    std::string packageName;
    std::string installedVersion;
    // Argument prefixes of the tools: the field reader (dpkg-deb; "--field FILE NAME" follows),
    // the version comparison (dpkg; "--compare-versions A gt B" follows) and the installation
    // (the package's path follows).
    std::vector<std::string> readField;
    std::vector<std::string> compareVersions;
    std::vector<std::string> install;
    // Where the private copy is made (in a new folder of mode 0700, removed afterwards).
    std::filesystem::path workParent;
    std::uint64_t maxPackageBytes = defaultMaxPackageBytes;
  };

  PackageUpdateInstaller(Settings settings, ChildProcessRunner& processes,
                         std::function<void(const std::string&)> log);

  // None when the package manager installed the package; otherwise why not (already logged).
  std::optional<UpdateInstallRefusal> run();

 private:
  std::optional<UpdateInstallRefusal> checkAndInstall(int folder,
                                                      const std::filesystem::path& work);
  std::optional<UpdateInstallRefusal> readField(const std::filesystem::path& package,
                                                const char* name, std::string& value);

  Settings settings_;
  ChildProcessRunner& processes_;
  std::function<void(const std::string&)> log_;
};

}  // namespace orvessa

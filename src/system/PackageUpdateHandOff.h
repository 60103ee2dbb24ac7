#pragma once

#include <filesystem>

namespace orvessa {

// Where the student service leaves a release package for the root installer, and the unit that
// installs it.
//
// The service (user `orvessa`) downloads and verifies the package but may not install anything;
// root may, but must not take a path, a file or a word from that user. So the place is fixed on
// both sides: the service writes the package and its signature under these names into this
// folder of its state folder and starts the installer's unit, which polkit lets it start and
// nothing else. The installer finds them there on its own and checks them again.
struct PackageUpdateHandOff {
  static constexpr const char* serviceUser = "orvessa";
  static constexpr const char* serviceStateFolder = "/var/lib/orvessa";
  static constexpr const char* folderName = "update";
  static constexpr const char* packageFileName = "release.deb";
  static constexpr const char* signatureFileName = "release.deb.sig";
  // The package the installer accepts: the product's own, by name.
  static constexpr const char* packageName = "orvessa-student";
  static constexpr const char* installerUnit = "orvessa-update-install.service";

  static std::filesystem::path folderIn(const std::filesystem::path& stateFolder) {
    return stateFolder / folderName;
  }
};

}  // namespace orvessa

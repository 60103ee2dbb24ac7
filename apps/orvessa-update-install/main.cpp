// orvessa-update-install: installs the release package the student service downloaded and
// verified. Run by systemd as root, as orvessa-update-install.service, which the service (user
// `orvessa`) may start and nothing more: it takes no path and no option from anyone, finds the
// package in the service's state folder by itself and checks it again before the package manager
// gets it (PackageUpdateInstaller). Its exit status says why it refused (UpdateInstallRefusal);
// its lines go to the journal.

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/linux/PosixChildProcessRunner.h"
#include "runtime/HeadlessMainLoop.h"
#include "system/Installation.h"
#include "system/PackageUpdateHandOff.h"
#include "system/PackageUpdateInstaller.h"

namespace {

namespace fs = std::filesystem;
using orvessa::PackageUpdateHandOff;
using orvessa::UpdateInstallRefusal;

void logLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

int refuse(UpdateInstallRefusal::Case why, const std::string& detail) {
  const UpdateInstallRefusal refusal(why, detail);
  logLine(refusal.line());
  return refusal.exitStatus();
}

// This program lives in <prefix>/libexec/orvessa/; the installed package's signer key is under
// the same prefix.
orvessa::Installation installedPackage() {
  std::error_code error;
  const auto program = fs::read_symlink("/proc/self/exe", error);
  return {.kind = orvessa::Installation::Kind::package,
          .root = program.parent_path().parent_path().parent_path()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("orvessa-update-install %s\n", ORVESSA_VERSION);
    return 0;
  }
  if (argc != 1) {
    std::fprintf(stderr,
                 "usage: orvessa-update-install\n"
                 "Installs the update the student service left in %s/%s; takes no arguments.\n"
                 "Started by systemd (systemctl start %s), never by hand.\n",
                 PackageUpdateHandOff::serviceStateFolder, PackageUpdateHandOff::folderName,
                 PackageUpdateHandOff::installerUnit);
    return 2;
  }
  if (::geteuid() != 0) {
    return refuse(UpdateInstallRefusal::Case::notPrepared,
                  "需要以 root 執行（由 systemd 的 " +
                      std::string(PackageUpdateHandOff::installerUnit) + " 啟動）");
  }
  const passwd* service = ::getpwnam(PackageUpdateHandOff::serviceUser);
  if (service == nullptr) {
    return refuse(UpdateInstallRefusal::Case::notPrepared,
                  std::string("沒有使用者 ") + PackageUpdateHandOff::serviceUser);
  }
  std::error_code error;
  const auto temporary = fs::temp_directory_path(error);
  orvessa::PosixChildProcessRunner processes(std::make_shared<orvessa::HeadlessMainLoop>());
  orvessa::PackageUpdateInstaller installer(
      {.handOffFolder = PackageUpdateHandOff::folderIn(PackageUpdateHandOff::serviceStateFolder),
       .serviceUID = service->pw_uid,
       .signerKey = installedPackage().signerKey(),
       .packageName = PackageUpdateHandOff::packageName,
       // This program belongs to the installed package: its version is the package's.
       .installedVersion = ORVESSA_VERSION,
       .readField = {"/usr/bin/dpkg-deb"},
       .compareVersions = {"/usr/bin/dpkg"},
       // apt-get brings what a newer release newly depends on; it never removes a package to
       // make room for the update, and waits a while for another package run (an unattended
       // upgrade) to end rather than failing at once.
       .install = {"/usr/bin/apt-get", "install", "--yes", "--no-remove", "-o",
                   "Dpkg::Options::=--force-confold", "-o", "DPkg::Lock::Timeout=300"},
       .workParent = error ? fs::path("/tmp") : temporary},
      processes, &logLine);
  const auto refusal = installer.run();
  return refusal ? refusal->exitStatus() : 0;
}

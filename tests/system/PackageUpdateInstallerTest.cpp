/*
 * Tests the update installer end to end against real Debian packages. The fixture builds .deb
 * files with dpkg-deb and copies one, with a signature, into a hand-off folder. It then runs
 * PackageUpdateInstaller with dpkg-deb and dpkg as its field reader and version comparer, and with
 * a small shell script as its install command. The script writes its arguments to a record file
 * and exits with the status in ORVESSA_TEST_INSTALL_STATUS, so the record exists only if
 * installation was attempted. Each test prepares the hand-off, runs the installer, and checks the
 * returned refusal or its absence, the collected log lines, and that the work folder ends up
 * empty.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>

#include "platform/linux/PosixChildProcessRunner.h"
#include "runtime/HeadlessMainLoop.h"
#include "support/ChildProcess.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TempDir.h"
#include "system/PackageUpdateHandOff.h"
#include "system/PackageUpdateInstaller.h"
#include "system/UpdateTestKit.h"

namespace orvessa::test {
namespace {

namespace fs = std::filesystem;
using Case = UpdateInstallRefusal::Case;

// The version the installer is told is present: 1.3.0 packages pass as newer, while the rows
// building 1.2.0 and 1.2.0~rc1 must be refused as not newer.
constexpr const char* installedVersion = "1.2.0";

// Real packages built by dpkg-deb, read by the real dpkg-deb and compared by the real dpkg; only
// the installation is a stand-in, a script that writes down what it was given.
// The table's rows prepare the hand-off through the fixture, so all of it is open to them.
class PackageUpdateInstallerTest : public ::testing::Test {
 public:
  // Every test starts with both folders and the script in place; the script overwrites the record
  // with one argument per line, and exits 0 unless the variable names another status.
  PackageUpdateInstallerTest() {
    fs::create_directories(handOff);
    fs::create_directories(work);
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << record.string()
                            << "\nexit \"${ORVESSA_TEST_INSTALL_STATUS:-0}\"\n";
    // Without the executable bit the install command could not start, and no record would ever
    // appear.
    fs::permissions(recorder, fs::perms(0755));
  }

  // A package named `name` at `version`, built in its own folder.
  fs::path buildPackage(const std::string& name, const std::string& version) {
    // The folder name carries both name and version, so building a second package in one test
    // never reuses an earlier control file.
    const auto tree = folder / ("tree-" + name + "-" + version);
    fs::create_directories(tree / "DEBIAN");
    std::ofstream(tree / "DEBIAN/control")
        << "Package: " << name << "\nVersion: " << version
        << "\nArchitecture: all\nMaintainer: Test <test@localhost>\nDescription: test\n";
    const auto package = folder / (name + "_" + version + ".deb");
    // --root-owner-group stores every file as owned by root whatever user runs the test; a failed
    // build is only a non-fatal failure that shows dpkg-deb's output, and the path is returned
    // anyway.
    const auto built = runTool({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build",
                                tree.string(), package.string()},
                               true);
    EXPECT_EQ(built.status, 0) << built.output;
    return package;
  }

  // Leaves `package` and the signature `signer` makes of it where the service leaves them.
  void handOver(const fs::path& package, const ReleaseSigner& by) {
    // Overwriting lets a row hand over again on top of what good() left.
    fs::copy_file(package, packageFile(), fs::copy_options::overwrite_existing);
    // The signature covers the built file, so any later change to the hand-off copy no longer
    // matches it; truncation drops an earlier signature.
    std::ofstream(signatureFile(), std::ios::trunc) << by.signatureOf(package);
  }

  fs::path packageFile() const { return handOff / PackageUpdateHandOff::packageFileName; }
  fs::path signatureFile() const { return handOff / PackageUpdateHandOff::signatureFileName; }

  // serviceUID defaults to this process's uid, which owns everything the fixture creates; any
  // other uid makes the hand-off look foreign. The installer's private copy goes under work, and
  // each log line lands in logged.
  std::optional<UpdateInstallRefusal> runInstaller(std::uint32_t serviceUID = ::getuid()) {
    PackageUpdateInstaller installer(
        {.handOffFolder = handOff,
         .serviceUID = serviceUID,
         .signerKey = signer.publicKey(),
         .packageName = PackageUpdateHandOff::packageName,
         .installedVersion = installedVersion,
         .readField = {"dpkg-deb"},
         .compareVersions = {"dpkg"},
         .install = {recorder.string()},
         .workParent = work},
        runner, [this](const std::string& line) { logged.push_back(line); });
    // No value means success; otherwise the refusal says which case stopped the installation.
    return installer.run();
  }

  // Only the recorder script writes this file, so its existence proves the install command ran.
  bool installedAnything() const { return fs::exists(record); }

  // Members are initialised in declaration order, so the temporary folder exists before the paths
  // below are made from it.
  TempDir folder;
  fs::path handOff = folder / "state/update";
  fs::path work = folder / "work";
  fs::path recorder = folder / "install.sh";
  fs::path record = folder / "installed.txt";
  ReleaseSigner signer;
  PosixChildProcessRunner runner{std::make_shared<HeadlessMainLoop>()};
  std::vector<std::string> logged;
};

TEST_F(PackageUpdateInstallerTest, InstallsASignedNewerPackageFromItsPrivateCopy) {
  handOver(buildPackage(PackageUpdateHandOff::packageName, "1.3.0"), signer);
  EXPECT_EQ(runInstaller(), std::nullopt) << ::testing::PrintToString(logged);

  // The package manager got root's copy, never the file the service can still change.
  const auto given = readText(record);
  // The path given to the package manager lies under work, not under the hand-off folder.
  EXPECT_TRUE(given.starts_with(work.string() + "/orvessa-update-install."))
      << "installed " << given;
  EXPECT_TRUE(given.ends_with("/orvessa-student.deb\n")) << given;
  // The installer deletes its copy even after a successful install.
  EXPECT_TRUE(fs::is_empty(work)) << "the private copy is removed afterwards";
  ASSERT_FALSE(logged.empty());
  // The success line is the last one logged, after the line naming the package, the new version
  // and the installed version.
  EXPECT_EQ(logged.back(), "更新套件已安裝");
  EXPECT_NE(std::find(logged.begin(), logged.end(), "正在安裝 orvessa-student 1.3.0（已安裝 1.2.0）"),
            logged.end());
}

TEST_F(PackageUpdateInstallerTest, RefusesEveryPackageItCannotTrustAndInstallsNothing) {
  struct Row {
    const char* what;
    // A row receives the fixture itself, so it can use its private helpers and paths.
    std::function<void(PackageUpdateInstallerTest&)> prepare;
    Case refusal;
    std::string detail;  // a part of the log line
  };
  // A fully valid hand-off, which several rows then damage in one way each.
  const auto good = [](PackageUpdateInstallerTest& test) {
    test.handOver(test.buildPackage(PackageUpdateHandOff::packageName, "1.3.0"), test.signer);
  };
  const std::vector<Row> rows{
      {"another signer",
       [](PackageUpdateInstallerTest& test) {
         // A fresh signer whose key differs from the one the installer is given.
         ReleaseSigner stranger;
         test.handOver(test.buildPackage(PackageUpdateHandOff::packageName, "1.3.0"), stranger);
       },
       Case::signature, "簽章身分與目前版本不符"},
      {"bytes changed after signing",
       [&](PackageUpdateInstallerTest& test) {
         good(test);
         // One appended byte after signing is enough to make verification fail.
         std::ofstream(test.packageFile(), std::ios::app) << "x";
       },
       Case::signature, "簽章驗證失敗"},
      {"another package's name",
       [](PackageUpdateInstallerTest& test) {
         // Correctly signed, but under another package's name.
         test.handOver(test.buildPackage("orvessa-teacher-tools", "1.3.0"), test.signer);
       },
       Case::wrongPackage, "套件名稱是 orvessa-teacher-tools"},
      {"the installed version",
       [](PackageUpdateInstallerTest& test) {
         test.handOver(test.buildPackage(PackageUpdateHandOff::packageName, "1.2.0"), test.signer);
       },
       Case::notNewer, "套件版本 1.2.0，已安裝 1.2.0"},
      // Older by Debian's rules, though its numbers alone read as the same.
      {"a candidate of the installed version",
       [](PackageUpdateInstallerTest& test) {
         test.handOver(test.buildPackage(PackageUpdateHandOff::packageName, "1.2.0~rc1"),
                       test.signer);
       },
       Case::notNewer, "套件版本 1.2.0~rc1"},
      {"a link in place of the package",
       [&](PackageUpdateInstallerTest& test) {
         good(test);
         const auto elsewhere = test.folder / "elsewhere.deb";
         fs::rename(test.packageFile(), elsewhere);
         fs::create_symlink(elsewhere, test.packageFile());
       },
       Case::unsafeFile, "release.deb 是符號連結"},
      {"a link in place of the folder",
       [&](PackageUpdateInstallerTest& test) {
         good(test);
         const auto elsewhere = test.folder / "elsewhere";
         fs::rename(test.handOff, elsewhere);
         fs::create_symlink(elsewhere, test.handOff);
       },
       Case::unsafeFile, "符號連結"},
      {"a package of another user",
       [&](PackageUpdateInstallerTest& test) {
         good(test);
         // A fatal assertion here returns only from this lambda, and the loop then goes on to run
         // the installer.
         ASSERT_EQ(::chown(test.packageFile().c_str(), ::getuid() + 1, ::getgid()), 0)
             << "the test changes a file's owner, which needs root";
       },
       Case::unsafeFile, "release.deb 的擁有者是 uid"},
      {"no signature",
       [&](PackageUpdateInstallerTest& test) {
         good(test);
         fs::remove(test.signatureFile());
       },
       Case::missing, "沒有 release.deb.sig"},
      {"no package",
       [&](PackageUpdateInstallerTest& test) {
         good(test);
         fs::remove(test.packageFile());
       },
       Case::missing, "沒有 release.deb"},
  };
  // All rows share one fixture, so each starts from an empty hand-off folder and a cleared log;
  // the record is never reset, so one row that installs would also fail the check for every later
  // row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // remove_all removes a symlink left by the folder-link row without following it, so the real
    // folder it pointed to is untouched.
    fs::remove_all(handOff);
    fs::create_directories(handOff);
    logged.clear();
    row.prepare(*this);
    const auto refusal = runInstaller();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->which(), row.refusal) << refusal->line();
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged.back().find(row.detail), std::string::npos) << logged.back();
    // The installer's last log line is exactly its refusal line.
    EXPECT_EQ(logged.back(), refusal->line());
    EXPECT_FALSE(installedAnything());
    // Even a refusal must leave no private copy behind.
    EXPECT_TRUE(fs::is_empty(work));
  }
}

// The variable is set only inside the lambda, so it is restored before any assertion runs; the
// recorder exits with 100.
TEST_F(PackageUpdateInstallerTest, AFailedInstallationSaysWhyWithItsOwnStatus) {
  handOver(buildPackage(PackageUpdateHandOff::packageName, "1.3.0"), signer);
  const auto refusal = [&] {
    ScopedEnvironmentVariable failing("ORVESSA_TEST_INSTALL_STATUS", "100");
    return runInstaller();
  }();
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->which(), Case::installFailed);
  EXPECT_EQ(refusal->line(), "套件管理員未能安裝更新：exit status 100");
  // The refusal's exit status maps back to installFailed.
  EXPECT_EQ(UpdateInstallRefusal::ofExitStatus(refusal->exitStatus()), Case::installFailed);
  // A status the installer never ends with stands for nothing it decided.
  EXPECT_EQ(UpdateInstallRefusal::ofExitStatus(1), std::nullopt);
}

// Here only the hand-off folder's expected owner differs, so no chown and no root are needed.
TEST_F(PackageUpdateInstallerTest, AFolderOfAnotherUserIsRefused) {
  handOver(buildPackage(PackageUpdateHandOff::packageName, "1.3.0"), signer);
  const auto refusal = runInstaller(::getuid() + 1);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->which(), Case::unsafeFile);
  EXPECT_FALSE(installedAnything());
}

}  // namespace
}  // namespace orvessa::test

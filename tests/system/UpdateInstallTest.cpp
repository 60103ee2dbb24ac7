/*
 * Drives the updater end to end: it downloads from a local release server, verifies signatures,
 * unpacks, stages and applies real archives and packages. The UpdateInstallTest fixture builds a
 * per-user installed tree that holds the signer's public key, publishes signed assets through
 * ReleaseServer, and runs UpdateChecker through prepare(), which pumps the ManualScheduler until
 * the completion callback fires. RecordingRunner runs blocking tools for real but only records
 * detached starts, so restart tests can run the recorded command themselves. TMPDIR points at a
 * per-test folder, so work folders and scripts left there can be inspected. Later suites check
 * ReleaseSignature against openssl output, and a service-managed package path that hands its file
 * to a RecordingRootInstaller.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "control/PreferenceKeys.h"
#include "support/ChildProcess.h"
#include "support/MemoryPreferenceStore.h"
#include "support/ReleaseServer.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TempDir.h"
#include "system/ChildProcessRunner.h"
#include "system/PackageUpdateHandOff.h"
#include "system/ReleaseSignature.h"
#include "system/RootUpdateInstaller.h"
#include "system/UpdateChecker.h"
#include "system/UpdateTestKit.h"

namespace orvessa::test {
namespace {

namespace fs = std::filesystem;

// Programs run for real, with their argument list; started ones are only noted, for the test
// to run (the restart script waits for this process to end).
class RecordingRunner final : public ChildProcessRunner {
 public:
  // Records the arguments, then runs the tool to completion; the updater sees any nonzero exit as
  // a failure whose text carries the status and the tool's output.
  std::optional<std::string> runToEnd(const std::vector<std::string>& arguments) override {
    ran.push_back(arguments);
    const auto result = runTool(arguments, true);
    // Status 0 is the only success; nullopt is what the updater reads as "ran fine".
    if (result.status == 0) return std::nullopt;
    return "exit status " + std::to_string(result.status) + ": " + result.output;
  }
  // Only records the command and reports success; the path argument is ignored, so nothing
  // detached ever actually runs here.
  std::optional<std::string> startDetached(const std::vector<std::string>& arguments,
                                           const fs::path&) override {
    started.push_back(arguments);
    return std::nullopt;
  }
  // Every command given to runToEnd, in call order; the tests check its count and its mode
  // argument.
  std::vector<std::vector<std::string>> ran;
  // Every command given to startDetached, in call order; a test may take one and run it itself.
  std::vector<std::vector<std::string>> started;
};

// One progress report: the fraction of work done (0 to 1) and the text shown with it.
struct Step {
  double fraction;
  std::string text;
};

// Each test gets its own temporary folders, a release server, a signer and a manual scheduler;
// nothing runs on the main queue until a test pumps the scheduler.
class UpdateInstallTest : public ::testing::Test {
 protected:
  // The installed tree starts with an "old" launcher and the signer's public key; a later test
  // removes the key file and every update is then refused with signatureMismatch.
  UpdateInstallTest() {
    fs::create_directories(installedTree / "share/orvessa");
    fs::create_directories(installedTree / "bin");
    std::ofstream(installedTree / "bin/orvessa-student") << "old";
    std::ofstream(installedTree / "share/orvessa/release-signer.pub") << signer.publicKey() << "\n";
  }

  // A fresh checker on each call, sharing the fixture's queue, preferences and runner;
  // minimumDownloadRate is copied when called, so a test that changes it must do so first.
  std::shared_ptr<UpdateChecker> checker(Installation::Kind kind = Installation::Kind::perUserTree,
                                         bool restartedByServiceManager = false) {
    return UpdateChecker::create({
        .mainQueue = mainQueue,
        .preferences = preferences,
        .processes = runner,
        .build = {.applicationID = "org.orvessa.Student", .localDisplayVersion = "1.0.0"},
        .installation = {.kind = kind, .root = installedTree},
        .restartedByServiceManager = restartedByServiceManager,
        .openURL = [this](const std::string& url) { opened.push_back(url); },
        .minimumDownloadRate = minimumDownloadRate,
    });
  }

  // Publishes `archive` (signed by `by`, or with `signature` as its .sig) under the asset name.
  std::string publish(const fs::path& asset, const ReleaseSigner* by, bool slow = false,
                      Installation::Kind kind = Installation::Kind::perUserTree) {
    // The asset name comes from a checker of the same kind, because package installations use a
    // different name (it ends in .deb).
    const auto name = "/dl/v2/" + checker(kind)->assetName();
    server.file(name, asset, slow);
    // With no signer there is no .sig route at all, which the "no signature" case expects to end
    // as signatureInvalid.
    if (by) {
      std::ofstream(work / "sig") << by->signatureOf(asset);
      server.file(name + ".sig", work / "sig");
    }
    // The full URL to pass to prepare.
    return server.base() + name;
  }

  // Starts a download, keeps every progress report in steps, and pumps the scheduler until the
  // completion callback has delivered a result.
  UpdateChecker::PrepareResult prepare(UpdateChecker& updater, const std::string& url,
                                       std::optional<std::uint64_t> declaredSize = std::nullopt) {
    std::optional<UpdateChecker::PrepareResult> result;
    updater.downloadAndPrepareInPlaceUpdate(
        url, declaredSize, [this](double fraction, const std::string& text) { steps.push_back({fraction, text}); },
        [&](UpdateChecker::PrepareResult done) { result = std::move(done); });
    EXPECT_TRUE(pumpUntil(scheduler, [&] { return result.has_value(); }));
    // If pumping gave up before any result arrived, the EXPECT above has already failed and a
    // mountFailed error is returned.
    return result.value_or(UpdateError::of(UpdateError::Case::mountFailed));
  }

  // Entries in the redirected temporary folder whose names start with the work-folder prefix;
  // plain files with that prefix are counted too.
  std::vector<fs::path> workFolders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temporary.path())) {
      if (entry.path().filename().string().starts_with("orvessa_update_")) found.push_back(entry);
    }
    return found;
  }

  // True when the staging folder is missing or empty, i.e. nothing is left to offer for a restart.
  bool nothingStaged() const {
    return !fs::exists(Installation::stagingFolder()) ||
           fs::is_empty(Installation::stagingFolder());
  }

  // Members are built in declaration order, so this folder exists before TMPDIR is pointed at it,
  // and TMPDIR is restored before the folder is removed.
  TempDir temporary;
  ScopedEnvironmentVariable tmpdir{"TMPDIR", temporary.path().string()};
  // Holds archives, signatures and marker files that the tests write; kept apart from TMPDIR so
  // that workFolders() never sees them.
  TempDir work;
  fs::path installedTree = Installation::perUserFolder() / "Orvessa";
  ReleaseServer server;
  ReleaseSigner signer;
  // Queued work runs only when a test pumps it, which makes the order of callbacks deterministic.
  ManualScheduler scheduler;
  std::shared_ptr<SerialQueue> mainQueue = scheduler.makeQueue("main");
  std::shared_ptr<MemoryPreferenceStore> preferences = std::make_shared<MemoryPreferenceStore>();
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::vector<Step> steps;
  std::vector<std::string> opened;
  // Defaults to the shipped rule, which one test checks and then shortens before it creates a
  // checker.
  UpdateChecker::MinimumRate minimumDownloadRate;
};

// A successful download must stage the tree with its exec bits, remove its work folder and report
// download, unpack and ready steps in that order.
TEST_F(UpdateInstallTest, DownloadsVerifiesAndStagesANewerTreeWithProgress) {
  auto entries = applicationTree("Orvessa", "new", signer.publicKey());
  // Incompressible bytes, so the download takes long enough to report progress on the way.
  std::string noise(400000, '\0');
  // Fills the buffer with varied bytes that gzip cannot shrink much.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  entries.push_back({.path = "Orvessa/share/orvessa/data.bin", .content = noise});
  writeTarGz(work / "release.tar.gz", entries);
  // Served slowly so several download progress steps are reported.
  const auto url = publish(work / "release.tar.gz", &signer, true);

  const auto result = prepare(*checker(), url);
  ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<UpdateError>(result).description();
  const auto staged = std::get<fs::path>(result);
  // A per-user tree is staged under the staging folder with its top folder's name.
  EXPECT_EQ(staged, Installation::stagingFolder() / "Orvessa");
  EXPECT_NE(readText(staged / "bin/orvessa-student").find("echo new"), std::string::npos);
  EXPECT_EQ(fs::status(staged / "bin/orvessa-student").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  // The work folder is removed after a success as well as after a failure.
  EXPECT_TRUE(workFolders().empty());

  // At least one download step, then the unpack step and the ready step.
  ASSERT_GE(steps.size(), 3u);
  // Every step but the last two is a download step, capped at 0.85, and its text shows
  // int(fraction*100); for example 0.42 gives 42.
  for (std::size_t i = 0; i + 2 < steps.size(); ++i) {
    EXPECT_LE(steps[i].fraction, 0.85);
    EXPECT_EQ(steps[i].text, "正在下載更新 (" + std::to_string(int(steps[i].fraction * 100)) + "%)...");
  }
  // The unpack step is fixed at 0.9 and the ready step at 1.0.
  EXPECT_EQ(steps[steps.size() - 2].fraction, 0.9);
  EXPECT_EQ(steps[steps.size() - 2].text, "正在解壓並準備更新...");
  EXPECT_EQ(steps.back().fraction, 1.0);
  EXPECT_EQ(steps.back().text, "更新已就緒，點擊重啟即可完成");
}

// Each failure path must produce exactly one error with the expected case and code, remove its
// work folder, and clear any earlier staging.
TEST_F(UpdateInstallTest, EveryFailureReportsOneErrorAndLeavesNoWorkFolderAndNothingStaged) {
  ReleaseSigner stranger;
  writeTarGz(work / "good.tar.gz", applicationTree("Orvessa", "new", signer.publicKey()));
  // A valid archive with no Orvessa top folder, expected to end as noAppBundleFound.
  writeTarGz(work / "empty.tar.gz", {{.path = "README", .content = "no tree here"}});
  // An entry whose path climbs out of the unpack folder; it must be refused and never written.
  writeTarGz(work / "traversal.tar.gz",
             {{.path = "Orvessa", .type = ArchiveEntry::Type::folder},
              {.path = "Orvessa/../../escaped", .content = "out"}});
  // The launcher is a symlink pointing far above the tree; unpacking must refuse it.
  writeTarGz(work / "link.tar.gz",
             {{.path = "Orvessa/bin", .type = ArchiveEntry::Type::folder},
              {.path = "Orvessa/bin/orvessa-student", .content = "../../../../../etc/passwd",
               .type = ArchiveEntry::Type::symlink}});
  // Correctly signed by our signer, but the tree inside carries another signer's public key, which
  // must give signatureMismatch.
  writeTarGz(work / "stranger-tree.tar.gz", applicationTree("Orvessa", "new", stranger.publicKey()));
  // The good archive plus one extra byte, so a signature over the good archive no longer matches
  // it.
  std::ofstream(work / "tampered.tar.gz", std::ios::binary) << readText(work / "good.tar.gz") << "x";

  struct Case {
    const char* name;
    std::function<std::string()> publish;
    UpdateError expected;
  };
  // The path every case uses, apart from the 404 case.
  const auto asset = "/dl/v2/" + checker()->assetName();
  const Case cases[] = {
      {"404", [&] { return server.base() + "/dl/missing" + checker()->assetSuffix(); },
       UpdateError::downloadFailed(404)},
      {"HTML page",
       [&] {
         // Status 200 with an HTML body, which must be rejected as invalidAssetType rather than
         // unpacked.
         server.route(asset, {{"status", 200}, {"type", "text/html; charset=utf-8"}, {"body", "<html>"}});
         return server.base() + asset;
       },
       UpdateError::of(UpdateError::Case::invalidAssetType)},
      {"no signature", [&] { return publish(work / "good.tar.gz", nullptr); },
       UpdateError::of(UpdateError::Case::signatureInvalid)},
      {"no application tree", [&] { return publish(work / "empty.tar.gz", &signer); },
       UpdateError::of(UpdateError::Case::noAppBundleFound)},
      {"path traversal", [&] { return publish(work / "traversal.tar.gz", &signer); },
       UpdateError::of(UpdateError::Case::mountFailed)},
      {"link out of the tree", [&] { return publish(work / "link.tar.gz", &signer); },
       UpdateError::of(UpdateError::Case::mountFailed)},
      {"tampered",
       [&] {
         // Publishes the good archive with its valid signature, then replaces the served asset
         // with the tampered bytes while the old .sig stays.
         const auto url = publish(work / "good.tar.gz", &signer);
         server.file(asset, work / "tampered.tar.gz");
         return url;
       },
       UpdateError::of(UpdateError::Case::signatureInvalid)},
      {"another signer", [&] { return publish(work / "good.tar.gz", &stranger); },
       UpdateError::of(UpdateError::Case::signatureMismatch)},
      {"tree carrying another signer", [&] { return publish(work / "stranger-tree.tar.gz", &signer); },
       UpdateError::of(UpdateError::Case::signatureMismatch)},
  };
  // SCOPED_TRACE names the failing case in any assertion message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A previous staging is no longer offered once a new download starts.
    fs::create_directories(Installation::stagingFolder() / "Orvessa");
    const auto result = prepare(*checker(), c.publish());
    ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
    // Both the case and the code must match, e.g. the 404 case carries code 404.
    EXPECT_EQ(std::get<UpdateError>(result).which(), c.expected.which());
    EXPECT_EQ(std::get<UpdateError>(result).code(), c.expected.code());
    EXPECT_TRUE(workFolders().empty());
    EXPECT_TRUE(nothingStaged());
  }
  // The traversal entry's target name must not appear in the temporary folder.
  EXPECT_FALSE(fs::exists(temporary / "escaped"));
  // The HTTP status shows up in the user-facing message.
  EXPECT_EQ(UpdateError::downloadFailed(404).description(), "下載更新檔失敗（HTTP 404）");
  // None of these failures opens a release page.
  EXPECT_TRUE(opened.empty());
}

// The release service is a stranger like any peer: each of its answers is abandoned the moment
// it passes its cap, and the bytes written so far go with the work folder.
TEST_F(UpdateInstallTest, EveryDownloadedAnswerIsAbandonedAtItsCap) {
  // The real archive size, so the declared limits below can sit above or below it.
  writeTarGz(work / "good.tar.gz", applicationTree("Orvessa", "new", signer.publicKey()));
  const auto goodSize = fs::file_size(work / "good.tar.gz");
  // Must be over 100 bytes so that a declared size of 100 is exceeded.
  ASSERT_GT(goodSize, 100u);
  const auto asset = "/dl/v2/" + checker()->assetName();
  // The repeat route serves this 64 KiB block without end.
  const std::string block(64 * 1024, 'z');
  struct Case {
    const char* name;
    std::function<std::optional<std::uint64_t>()> publish;  // the declared size
    std::string expected;
  };
  // Each case serves an answer larger than its cap; the message names the cap that applied.
  const Case cases[] = {
      {"asset over the size its release declares",
       [&] {
         publish(work / "good.tar.gz", &signer);
         // The genuine archive is larger than 100 bytes, so it is cut off at the declared size.
         return std::optional<std::uint64_t>(100);
       },
       "更新檔超過大小上限（100 位元組），已中止下載"},
      {"endless asset with a declared size",
       [&] {
         server.route(asset, {{"repeat", block}});
         // An endless body is stopped once it passes the declared 200000 bytes.
         return std::optional<std::uint64_t>(200000);
       },
       "更新檔超過大小上限（200000 位元組），已中止下載"},
      {"endless asset over the configured ceiling",
       [&] {
         // A 1 MiB ceiling from preferences is smaller than the declared 3 GiB, so the ceiling
         // wins and the message gives it in MiB.
         preferences->writeText(PreferenceKeys::updateMaxAssetMiB, "1");
         server.route(asset, {{"repeat", block}});
         return std::optional<std::uint64_t>(3ull << 30);
       },
       "更新檔超過大小上限（1 MiB），已中止下載"},
      {"endless signature",
       [&] {
         // The asset is normal, but its signature is endless; signatures have their own cap, shown
         // in the message as 4 KiB.
         publish(work / "good.tar.gz", &signer);
         server.route(asset + ".sig", {{"repeat", block}});
         return std::optional<std::uint64_t>(goodSize);
       },
       "簽章檔超過大小上限（4 KiB），已中止下載"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared at the start of each case, so only the case that sets the 1 MiB ceiling uses it.
    preferences->remove(PreferenceKeys::updateMaxAssetMiB);
    // Sets up the routes and returns the size the release claims for the asset.
    const auto declared = c.publish();
    const auto started = std::chrono::steady_clock::now();
    const auto result = prepare(*checker(), server.base() + asset, declared);
    // An endless answer must be cut off at its cap, not read until a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
    EXPECT_EQ(std::get<UpdateError>(result).which(), UpdateError::Case::answerTooLarge);
    EXPECT_EQ(std::get<UpdateError>(result).description(), c.expected);
    EXPECT_TRUE(workFolders().empty());
    EXPECT_TRUE(nothingStaged());
  }
  // The ceiling also comes from the environment, which wins over the preference.
  preferences->writeText(PreferenceKeys::updateMaxAssetMiB, "1");
  // Environment 3 beats preference 1: 3 << 20 = 3145728 bytes.
  ScopedEnvironmentVariable ceiling(UpdateChecker::maxAssetMiBVariable, "3");
  EXPECT_EQ(checker()->maxAssetBytes(), 3u << 20);
  preferences->remove(PreferenceKeys::updateMaxAssetMiB);
  // With the preference removed and the variable empty, the 512 MiB default applies (536870912
  // bytes).
  ScopedEnvironmentVariable unset(UpdateChecker::maxAssetMiBVariable, "");
  EXPECT_EQ(checker()->maxAssetBytes(), 512u << 20);
}

// A download that stays below the minimum rate for a whole window is stopped, and its work folder
// goes with it.
TEST_F(UpdateInstallTest, ADownloadThatCrawlsUnderTheMinimumRateIsAbandoned) {
  // The rule as shipped (1 KiB/s for 30 s), shortened for the test.
  EXPECT_EQ(minimumDownloadRate.bytesPerSecond, 1024u);
  EXPECT_EQ(minimumDownloadRate.window, std::chrono::seconds(30));
  // Must be set before checker() is called, because checker() copies the value.
  minimumDownloadRate.window = std::chrono::seconds(1);
  const auto asset = "/dl/v2/" + checker()->assetName();
  // 4000 bytes sent in a slow drip, so the rate stays under 1024 bytes per second.
  server.route(asset, {{"body", std::string(4000, 'd')}, {"drip", 40}});
  const auto started = std::chrono::steady_clock::now();
  // The declared size matches the body, so only the rate rule can stop it.
  const auto result = prepare(*checker(), server.base() + asset, 4000);
  // Stopped after about one window, well before the whole body arrives.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  ASSERT_TRUE(std::holds_alternative<UpdateError>(result));
  EXPECT_EQ(std::get<UpdateError>(result).which(), UpdateError::Case::downloadStalled);
  // The message gives the window in seconds and the rate in bytes per second.
  EXPECT_EQ(std::get<UpdateError>(result).description(),
            "下載更新檔過慢（連續 1 秒低於每秒 1024 位元組），已中止");
  EXPECT_TRUE(workFolders().empty());
}

// A correctly signed archive is still unpacked as if a stranger had made it: the signer's key
// may leak, and the archive is the last thing between it and the user's files.
TEST_F(UpdateInstallTest, ASignedArchiveIsUnpackedWithinItsBoundsAndWithoutPrivilegeBits) {
  struct Case {
    const char* name;
    std::vector<ArchiveEntry> extra;
  };
  using Type = ArchiveEntry::Type;
  // Each entry is added to an otherwise valid, correctly signed tree, and each must cause the
  // whole archive to be refused.
  const Case refused[] = {
      {"a bomb: 16 MiB of zeros", {{.path = "Orvessa/share/orvessa/zeros", .content = std::string(16 << 20, '\0')}}},
      {"a link to the folder above the tree", {{.path = "Orvessa/parent", .content = "..", .type = Type::symlink}}},
      {"a deeper link above the tree", {{.path = "Orvessa/bin/up", .content = "../..", .type = Type::symlink}}},
      {"an absolute link", {{.path = "Orvessa/etc", .content = "/etc", .type = Type::symlink}}},
      {"links that leave the tree only together",
       {{.path = "Orvessa/d", .type = Type::folder},
        {.path = "Orvessa/d/a", .content = "..", .type = Type::symlink},
        {.path = "Orvessa/b", .content = "d/a/..", .type = Type::symlink}}},
  };
  // Every refused case must give mountFailed, leave no work folder and stage nothing.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto entries = applicationTree("Orvessa", "new", signer.publicKey());
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    writeTarGz(work / "hostile.tar.gz", entries);
    const auto result = prepare(*checker(), publish(work / "hostile.tar.gz", &signer));
    // If it was staged, the case is marked failed and the loop moves on, rather than reading an
    // error that isn't there.
    if (!std::holds_alternative<UpdateError>(result)) {
      ADD_FAILURE() << "staged";
      continue;
    }
    EXPECT_EQ(std::get<UpdateError>(result).which(), UpdateError::Case::mountFailed);
    // The message starts with a fixed prefix; the reason inside it may differ between cases.
    EXPECT_TRUE(std::get<UpdateError>(result).description().starts_with("無法解開更新封存檔（"))
        << std::get<UpdateError>(result).description();
    EXPECT_TRUE(workFolders().empty());
    EXPECT_TRUE(nothingStaged());
  }

  // Links within the tree stay; setuid, setgid, sticky and world-writable bits do not.
  auto entries = applicationTree("Orvessa", "new", signer.publicKey());
  // Links that stay inside the tree, and files with privilege or world-write bits, are still
  // accepted.
  entries.push_back({.path = "Orvessa/lib", .type = Type::folder});
  // lib/current points at ../bin, which is Orvessa/bin, still inside the tree.
  entries.push_back({.path = "Orvessa/lib/current", .content = "../bin", .type = Type::symlink});
  // 06777 must arrive as 0775: setuid and setgid are cleared and world write is removed.
  entries.push_back({.path = "Orvessa/bin/helper", .content = "#!/bin/sh\n", .mode = 06777});
  // 01646 must arrive as 0644: sticky is cleared, and others' rw (6) loses write and becomes r
  // (4).
  entries.push_back({.path = "Orvessa/share/orvessa/notes", .content = "n", .mode = 01646});
  writeTarGz(work / "bits.tar.gz", entries);
  const auto result = prepare(*checker(), publish(work / "bits.tar.gz", &signer));
  ASSERT_TRUE(std::holds_alternative<fs::path>(result)) << std::get<UpdateError>(result).description();
  const auto staged = std::get<fs::path>(result);
  // An in-tree link is kept as it was written, not resolved.
  EXPECT_EQ(fs::read_symlink(staged / "lib/current"), "../bin");
  struct stat helper {};
  ASSERT_EQ(::stat((staged / "bin/helper").c_str(), &helper), 0);
  EXPECT_EQ(helper.st_mode & 07777, 0775u);
  struct stat notes {};
  ASSERT_EQ(::stat((staged / "share/orvessa/notes").c_str(), &notes), 0);
  EXPECT_EQ(notes.st_mode & 07777, 0644u);
}

// A download cut short by a crash or SIGKILL leaves its work folder; the next start removes it,
// but never one whose download is still under way in another copy of the program.
TEST_F(UpdateInstallTest, LeftoverWorkFoldersOfEndedDownloadsAreRemovedAtStart) {
  // An abandoned download: an unpack folder and a partial archive.
  fs::create_directories(temporary / "orvessa_update_dead/unpacked");
  std::ofstream(temporary / "orvessa_update_dead/update.tar.gz") << "partial";
  fs::create_directories(temporary / "orvessa_update_busy");
  // An exclusive flock on the folder marks its download as still running in another process.
  const int busy = ::open((temporary / "orvessa_update_busy").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);
  // Another name, not the work-folder prefix; it must stay.
  fs::create_directories(temporary / "orvessa_other");
  // The prefix matches, but it is a plain file; it must stay.
  std::ofstream(temporary / "orvessa_update_file") << "not a folder";

  // Creating the checker alone starts the cleanup; nothing is pumped.
  auto updater = checker();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Removal happens without pumping the scheduler, so the filesystem is polled for up to 5 s.
  while (fs::exists(temporary / "orvessa_update_dead") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(fs::exists(temporary / "orvessa_update_dead"));
  EXPECT_TRUE(fs::exists(temporary / "orvessa_update_busy"));
  EXPECT_TRUE(fs::exists(temporary / "orvessa_other"));
  EXPECT_TRUE(fs::exists(temporary / "orvessa_update_file"));
  ::close(busy);
}

// stop() during a download must remove the work folder before it returns and never call the
// completion callback.
TEST_F(UpdateInstallTest, StoppingTheUpdaterDuringADownloadRemovesItsWorkFolderAtOnce) {
  const auto asset = "/dl/v2/" + checker()->assetName();
  // An endless, slow answer, so the download is still running when stop() is called.
  server.route(asset, {{"repeat", std::string(1024, 's')}, {"drip", 20000}});
  auto updater = checker();
  bool completed = false;
  // A null progress callback is accepted.
  updater->downloadAndPrepareInPlaceUpdate(server.base() + asset, std::nullopt, nullptr,
                                           [&](UpdateChecker::PrepareResult) { completed = true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // True once some work folder holds a nonempty update.tar.gz, which means bytes are being
  // written.
  auto downloading = [&] {
    for (const auto& folder : workFolders()) {
      std::error_code error;
      // With an error_code, file_size returns the largest uintmax_t on failure, which is also > 0,
      // so the error must be checked as well.
      if (fs::file_size(folder / "update.tar.gz", error) > 0 && !error) return true;
    }
    return false;
  };
  while (!downloading() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(downloading());
  const auto stopping = std::chrono::steady_clock::now();
  // Must return promptly even though the transfer is still in progress.
  updater->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
  // Checked right after stop() returns, without polling.
  EXPECT_TRUE(workFolders().empty());
  EXPECT_FALSE(completed);
}

// A URL that isn't an asset of the expected kind is opened for the user instead, and no request
// reaches the server.
TEST_F(UpdateInstallTest, AnAddressOfAnotherKindOpensTheReleasePageAndFails) {
  const auto result = prepare(*checker(), server.base() + "/o/n/releases/download/v2/x.zip");
  EXPECT_EQ(std::get<UpdateError>(result), UpdateError::of(UpdateError::Case::invalidAssetType));
  // The URL may be opened from the main queue, so pump until it has been.
  pumpUntil(scheduler, [&] { return !opened.empty(); });
  EXPECT_EQ(opened, std::vector<std::string>{server.base() + "/o/n/releases/download/v2/x.zip"});
  // It was rejected from the address alone, with no download attempted.
  EXPECT_TRUE(server.requests().empty());
}

// Without the installed public key, even a correctly signed tree is refused with
// signatureMismatch.
TEST_F(UpdateInstallTest, AnUnsignedDevelopmentBuildRefusesEveryUpdate) {
  fs::remove(installedTree / "share/orvessa/release-signer.pub");
  writeTarGz(work / "good.tar.gz", applicationTree("Orvessa", "new", signer.publicKey()));
  const auto result = prepare(*checker(), publish(work / "good.tar.gz", &signer));
  EXPECT_EQ(std::get<UpdateError>(result), UpdateError::of(UpdateError::Case::signatureMismatch));
  EXPECT_TRUE(nothingStaged());
}

// The second staging replaces the first completely; files found only in the first must not
// survive.
TEST_F(UpdateInstallTest, StagingTwiceReplacesTheFirst) {
  auto first = applicationTree("Orvessa", "first", signer.publicKey());
  first.push_back({.path = "Orvessa/only-in-first", .content = "1"});
  writeTarGz(work / "first.tar.gz", first);
  // First staging, which includes an extra file.
  ASSERT_TRUE(std::holds_alternative<fs::path>(prepare(*checker(), publish(work / "first.tar.gz", &signer))));
  writeTarGz(work / "second.tar.gz", applicationTree("Orvessa", "second", signer.publicKey()));
  const auto result = prepare(*checker(), publish(work / "second.tar.gz", &signer));
  ASSERT_TRUE(std::holds_alternative<fs::path>(result));
  const auto staged = std::get<fs::path>(result);
  EXPECT_NE(readText(staged / "bin/orvessa-student").find("echo second"), std::string::npos);
  EXPECT_FALSE(fs::exists(staged / "only-in-first"));
}

// The restart command runs bash on a 0755 script in TMPDIR with this pid, the installed root, the
// staged tree and "relaunch"; running it swaps the tree in and starts the new program with its
// arguments.
TEST_F(UpdateInstallTest, TheRestartScriptSwapsTheStagedTreeInAndStartsItWithItsArguments) {
  writeTarGz(work / "good.tar.gz", applicationTree("Orvessa", "new", signer.publicKey()));
  auto updater = checker();
  const auto staged = std::get<fs::path>(prepare(*updater, publish(work / "good.tar.gz", &signer)));
  std::optional<std::optional<UpdateError>> applied;
  // Shell metacharacters in an argument check that arguments reach the new program literally.
  updater->restartAndApplyUpdate(staged, {"--student-name", "Room 1; rm -rf ~"},
                                 [&](std::optional<UpdateError> error) { applied = error; });
  // The callback fires before restartAndApplyUpdate returns; nothing is pumped.
  ASSERT_TRUE(applied.has_value());
  ASSERT_FALSE(*applied);
  ASSERT_EQ(runner->started.size(), 1u);
  auto command = runner->started[0];
  // Six fixed items, then the two user arguments.
  ASSERT_EQ(command.size(), 8u);
  EXPECT_EQ(command[0], "/bin/bash");
  const fs::path script = command[1];
  EXPECT_EQ(script.parent_path(), temporary.path());
  EXPECT_TRUE(script.filename().string().starts_with("orvessa_apply_"));
  EXPECT_EQ(readText(script), UpdateChecker::restartScript());
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(command[2], std::to_string(::getpid()));
  EXPECT_EQ(command[3], installedTree.string());
  EXPECT_EQ(command[4], staged.string());
  EXPECT_EQ(command[5], "relaunch");

  // The old process: a short-lived child the script waits for instead of this test.
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execlp("sleep", "sleep", "0.4", nullptr);
    ::_exit(127);
  }
  // Collected as soon as it ends, so the script sees it gone then.
  std::thread reaper([sleeper] { ::waitpid(sleeper, nullptr, 0); });
  // The script now waits for the sleeper, not for this test.
  command[2] = std::to_string(sleeper);
  // The new tree's launcher writes its output to this file; the expected text below is the word
  // "new" followed by the arguments.
  ScopedEnvironmentVariable marker("ORVESSA_TEST_MARKER", (work / "marker").string());
  const auto started = std::chrono::steady_clock::now();
  const auto run = runTool(command);
  reaper.join();
  // It waited for the old process, and no longer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(run.status, 0);
  // The relaunched program may finish after the script does, so wait until the marker's line is
  // complete.
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return readText(work / "marker").ends_with("\n"); }));
  EXPECT_EQ(readText(work / "marker"), "new --student-name Room 1; rm -rf ~\n");
  EXPECT_NE(readText(installedTree / "bin/orvessa-student").find("echo new"), std::string::npos);
  // The staged tree was moved in and the script removed itself.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(script));
  // Only these two names may remain beside the tree; no backup or temporary folders.
  for (const auto& entry : fs::directory_iterator(installedTree.parent_path())) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "Orvessa" || name == "StagedUpdate") << name << " left behind";
  }
}

// Under systemd's Restart=always a relaunch by the script would be a second copy beside the one
// the service manager starts. The swap runs before this process quits instead (under a service
// manager's KillMode a script left behind would be killed with the unit's last process anyway).
TEST_F(UpdateInstallTest, UnderAServiceManagerTheScriptSwapsTheTreeBeforeTheProgramQuitsAndStartsNothing) {
  writeTarGz(work / "good.tar.gz", applicationTree("Orvessa", "new", signer.publicKey()));
  auto updater = checker(Installation::Kind::perUserTree, true);
  const auto staged = std::get<fs::path>(prepare(*updater, publish(work / "good.tar.gz", &signer)));
  ScopedEnvironmentVariable marker("ORVESSA_TEST_MARKER", (work / "marker").string());

  std::optional<std::optional<UpdateError>> applied;
  const auto started = std::chrono::steady_clock::now();
  // restartAndApplyUpdate runs the script through runToEnd, with this process still alive.
  updater->restartAndApplyUpdate(staged, {"--student-name", "Room 1"},
                                 [&](std::optional<UpdateError> error) { applied = error; });
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return applied.has_value(); }));
  ASSERT_FALSE(*applied) << (*applied)->description();
  // It did not wait for this process, which is still running.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // One blocking run and no detached start.
  ASSERT_EQ(runner->ran.size(), 1u);
  EXPECT_EQ(runner->ran[0][5], "service-manager");
  EXPECT_TRUE(runner->started.empty());
  EXPECT_NE(readText(installedTree / "bin/orvessa-student").find("echo new"), std::string::npos);
  EXPECT_FALSE(fs::exists(staged));
  // The script removed itself after the swap.
  EXPECT_FALSE(fs::exists(runner->ran[0][1]));
  // A relaunched program would have written the marker by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(work / "marker"));

  // A swap that cannot happen is an error, and the program keeps running as it was.
  applied.reset();
  // The staged path no longer exists after the first swap, so this swap cannot happen.
  updater->restartAndApplyUpdate(staged, {}, [&](std::optional<UpdateError> error) { applied = error; });
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return applied.has_value(); }));
  ASSERT_TRUE(*applied);
  // The error text includes the script's output, which contains "could not swap".
  EXPECT_EQ((*applied)->which(), UpdateError::Case::fileOperationFailed);
  EXPECT_NE((*applied)->description().find("could not swap"), std::string::npos)
      << (*applied)->description();
  // The tree installed by the first swap is left as it was.
  EXPECT_NE(readText(installedTree / "bin/orvessa-student").find("echo new"), std::string::npos);
}

// A package installation passes the staged .deb to the privileged installer named in the
// environment, then relaunches; failure paths are checked after that.
TEST_F(UpdateInstallTest, APackageInstallationHandsTheVerifiedPackageToThePrivilegedInstaller) {
  const auto installer = work / "pkexec-stand-in";
  // The installer script writes each argument on its own line to argv, and exits with
  // STAND_IN_STATUS (0 if unset).
  std::ofstream(installer) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (work / "argv").string()
                           << "\"\nexit \"${STAND_IN_STATUS:-0}\"\n";
  fs::permissions(installer, fs::perms(0755));
  // The updater runs this program as its privileged installer.
  ScopedEnvironmentVariable variable(UpdateChecker::privilegedInstallerVariable, installer.string());

  auto updater = checker(Installation::Kind::package);
  EXPECT_TRUE(updater->assetName().ends_with(".deb"));
  std::ofstream(work / "update.deb") << "!<arch>\npretend package";
  // Published under the package kind so the asset name ends in .deb.
  const auto result = prepare(*updater, publish(work / "update.deb", &signer, false, Installation::Kind::package));
  ASSERT_TRUE(std::holds_alternative<fs::path>(result));
  const auto staged = std::get<fs::path>(result);
  // A package is staged as one file named after its asset.
  EXPECT_EQ(staged, Installation::stagingFolder() / updater->assetName());

  std::optional<std::optional<UpdateError>> applied;
  updater->restartAndApplyUpdate(staged, {}, [&](auto error) { applied = error; });
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return applied.has_value(); }));
  EXPECT_FALSE(*applied);
  // The privileged installer is given apt-get install --yes and the staged path, one argument
  // each.
  EXPECT_EQ(readText(work / "argv"), "/usr/bin/apt-get\ninstall\n--yes\n" + staged.string() + "\n");
  ASSERT_EQ(runner->started.size(), 1u);
  EXPECT_EQ(runner->started[0][3], installedTree.string());
  // An empty staged argument tells the script there is nothing to swap.
  EXPECT_EQ(runner->started[0][4], "");  // nothing to swap: the package manager did it
  EXPECT_EQ(runner->started[0][5], "relaunch");

  // Under a service manager the package manager's work is all: the manager starts the new program.
  auto supervised = checker(Installation::Kind::package, true);
  applied.reset();
  supervised->restartAndApplyUpdate(staged, {}, [&](auto error) { applied = error; });
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return applied.has_value(); }));
  EXPECT_FALSE(*applied);
  EXPECT_EQ(runner->started.size(), 1u);
  EXPECT_EQ(runner->ran.size(), 2u);

  // No administrator authorised it: the technician is told what to install.
  ScopedEnvironmentVariable refused("STAND_IN_STATUS", "126");
  applied.reset();
  updater->restartAndApplyUpdate(staged, {}, [&](auto error) { applied = error; });
  ASSERT_TRUE(pumpUntil(scheduler, [&] { return applied.has_value(); }));
  ASSERT_TRUE(*applied);
  EXPECT_EQ(**applied, UpdateError::administratorRequired(staged.string()));
  EXPECT_EQ(runner->started.size(), 1u);
}

}  // namespace
}  // namespace orvessa::test

namespace orvessa::test {
namespace {

// The release script signs with the openssl tool; what it writes must verify here.
TEST(ReleaseSignatureTest, ASignatureMadeByTheOpenSSLToolAsTheReleaseScriptDoesVerify) {
  TempDir folder;
  // Makes an ed25519 key, keeps the raw 32-byte public key (the tail of the DER form) in base64,
  // signs the raw asset, and writes the .sig as the public key line followed by the base64
  // signature line.
  const auto script = "cd '" + folder.path().string() + "' && "
      "openssl genpkey -algorithm ed25519 -out k.pem && echo release > asset && "
      "openssl pkey -in k.pem -pubout -outform DER | tail -c 32 | base64 -w0 > pub && echo >> pub && "
      "openssl pkeyutl -sign -inkey k.pem -rawin -in asset -out s.bin && "
      "{ cat pub; base64 -w0 s.bin; echo; } > asset.sig";
  ASSERT_EQ(runTool({"bash", "-c", script}).status, 0);
  const auto signature = readText(folder / "asset.sig");
  const auto key = readText(folder / "pub");
  // nullopt means verified.
  EXPECT_EQ(ReleaseSignature::verify(folder / "asset", signature, key), std::nullopt);
  // Changing the asset after signing must give signatureInvalid.
  std::ofstream(folder / "asset", std::ios::app) << "more";
  EXPECT_EQ(ReleaseSignature::verify(folder / "asset", signature, key),
            UpdateError::of(UpdateError::Case::signatureInvalid));
}

}  // namespace
}  // namespace orvessa::test

namespace orvessa::test {
namespace {

// The root installer's unit as the service sees it: how often it was asked, and its answer.
class RecordingRootInstaller final : public RootUpdateInstaller {
 public:
  // Counts calls and returns the stored answer; nullopt means the install succeeded. The function
  // argument is ignored.
  std::optional<std::string> install(const std::function<bool()>&) override {
    ++runs;
    return answer;
  }
  int runs = 0;
  // Text of a refusal; the service shows it to the user unchanged.
  std::optional<std::string> answer;
};

// A package installation under a service manager, with a root installer and a hand-off folder, so
// no privileged installer or restart script is used.
class ServicePackageUpdateTest : public UpdateInstallTest {
 protected:
  // Like checker(), but with openURL empty and the root installer and hand-off path set.
  std::shared_ptr<UpdateChecker> serviceChecker() {
    return UpdateChecker::create({
        .mainQueue = mainQueue,
        .preferences = preferences,
        .processes = runner,
        .build = {.applicationID = "org.orvessa.Student", .localDisplayVersion = "1.0.0"},
        .installation = {.kind = Installation::Kind::package, .root = installedTree},
        .restartedByServiceManager = true,
        .openURL = nullptr,
        .rootInstaller = rootInstaller,
        .packageHandOff = handOff,
    });
  }

  // Applies the update and pumps until the callback fires; if it never does, the EXPECT fails and
  // mountFailed is returned.
  std::optional<UpdateError> apply(UpdateChecker& updater, const fs::path& staged) {
    std::optional<std::optional<UpdateError>> applied;
    updater.restartAndApplyUpdate(staged, {}, [&](auto error) { applied = error; });
    EXPECT_TRUE(pumpUntil(scheduler, [&] { return applied.has_value(); }));
    return applied.value_or(UpdateError::of(UpdateError::Case::mountFailed));
  }

  // A hand-off folder inside the test's work folder.
  fs::path handOff = work / "state/update";
  std::shared_ptr<RecordingRootInstaller> rootInstaller = std::make_shared<RecordingRootInstaller>();
};

// The download lands in the hand-off folder under fixed names, with its signature, and applying it
// only calls the root installer.
TEST_F(ServicePackageUpdateTest, TheVerifiedPackageIsHandedOffUnderFixedNamesAndTheRootInstallerInstallsIt) {
  auto updater = serviceChecker();
  EXPECT_TRUE(updater->installsThroughRootInstaller());
  std::ofstream(work / "update.deb") << "!<arch>\npretend package";
  const auto result =
      prepare(*updater, publish(work / "update.deb", &signer, false, Installation::Kind::package));
  ASSERT_TRUE(std::holds_alternative<fs::path>(result));
  const auto handedOff = handOff / PackageUpdateHandOff::packageFileName;
  // The result is the hand-off path, not the staging folder.
  EXPECT_EQ(std::get<fs::path>(result), handedOff);
  EXPECT_EQ(readText(handedOff), "!<arch>\npretend package");
  // The signature goes with it: the root installer checks it again, on its own copy.
  EXPECT_EQ(readText(handOff / PackageUpdateHandOff::signatureFileName),
            signer.signatureOf(work / "update.deb"));
  // Exactly owner rwx (0700), with nothing granted to group or others.
  EXPECT_EQ(fs::status(handOff).permissions(), fs::perms::owner_all);
  // Nothing goes to the usual staging folder.
  EXPECT_TRUE(nothingStaged());

  // Whatever the caller names, the installer takes the hand-off; no privileged installer and no
  // restart script: the service manager starts the new program once this one quits.
  EXPECT_EQ(apply(*updater, work / "elsewhere.deb"), std::nullopt);
  EXPECT_EQ(rootInstaller->runs, 1);
  EXPECT_TRUE(runner->ran.empty());
  EXPECT_TRUE(runner->started.empty());

  // The installer's refusal, as the user reads it.
  rootInstaller->answer = "更新套件的版本不比已安裝的版本新，已拒絕安裝";
  const auto refused = apply(*updater, handedOff);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, UpdateError::installerRefused(*rootInstaller->answer));
  EXPECT_EQ(refused->description(), *rootInstaller->answer);

  // A later download that fails leaves nothing handed off for the installer to find.
  std::ofstream(work / "forged.deb") << "!<arch>\nforged package";
  ReleaseSigner stranger;
  const auto forged =
      prepare(*updater, publish(work / "forged.deb", &stranger, false, Installation::Kind::package));
  ASSERT_TRUE(std::holds_alternative<UpdateError>(forged));
  EXPECT_FALSE(fs::exists(handedOff));
  EXPECT_FALSE(fs::exists(handOff / PackageUpdateHandOff::signatureFileName));
}

}  // namespace
}  // namespace orvessa::test

/*
 * Tests UpdateControl driving an UpdateChecker against a local ReleaseServer that answers the
 * release queries. A ManualScheduler runs queued work on the test thread. The fixture points the
 * repository and both hosts in the preference store at that server, and settle pumps the scheduler
 * until a condition holds. The tests cover a manual check's status and log, an automatic check
 * that reports only a newer tag, and a repeated download request. A subclass serves a freshly
 * signed package and hands it to a stub root installer, whose answer decides whether the service
 * refuses or terminates.
 */
#include "node/UpdateControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "control/PreferenceKeys.h"
#include "guard/QuitGuard.h"
#include "platform/headless/HeadlessAlertPresenter.h"
#include "runtime/ManualScheduler.h"
#include "support/DiagLogCapture.h"
#include "support/MemoryPreferenceStore.h"
#include "support/ReleaseServer.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "system/RootUpdateInstaller.h"
#include "system/UpdateChecker.h"

namespace orvessa::test {
namespace {

class UpdateControlTest : public ::testing::Test {
 protected:
  // The body runs after every member, control included, is built, so these values reach the store
  // before any test starts a check.
  UpdateControlTest() {
    preferences->writeText(PreferenceKeys::updateRepository, "o/n");
    preferences->writeText(PreferenceKeys::updateAPIHost, server.base());
    preferences->writeText(PreferenceKeys::updateWebHost, server.base());
  }

  // runUntilIdle returns how many tasks ran; at zero nothing was queued, so it sleeps 5 ms to let
  // outside work finish instead of spinning. The ASSERT after the 30 s deadline fails the test but
  // returns only from this helper.
  void settle(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (scheduler.runUntilIdle() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(done());
  }

  // The answer carries no assets, so a release served this way can be found but has nothing
  // installable to download.
  void answerLatest(const std::string& tag) {
    server.json("/repos/o/n/releases/latest",
                {{"tag_name", tag}, {"html_url", server.base() + "/o/n/releases/tag/" + tag}});
  }

  // Members are built in declaration order: mainQueue needs scheduler, quitGuard needs alerts, and
  // control needs mainQueue, preferences, quitGuard and log. Moving control above any of them
  // would hand it an unbuilt object.
  ReleaseServer server;
  ManualScheduler scheduler;
  std::shared_ptr<SerialQueue> mainQueue = scheduler.makeQueue("main");
  std::shared_ptr<MemoryPreferenceStore> preferences = std::make_shared<MemoryPreferenceStore>();
  HeadlessAlertPresenter alerts;
  QuitGuard quitGuard{alerts};
  std::vector<std::string> log;
  // With no processes, no openURL and an empty installation, this control can check and download
  // but has no package installation to update in place.
  UpdateControl control{{
      .updater = UpdateChecker::create({.mainQueue = mainQueue,
                                        .preferences = preferences,
                                        .processes = nullptr,
                                        .build = {.applicationID = "org.orvessa.Student",
                                                  .localDisplayVersion = "1.2.0"},
                                        .installation = {},
                                        .openURL = nullptr}),
      .quitGuard = quitGuard,
      .log = [this](std::string line) { log.push_back(std::move(line)); },
      .changed = [](std::string_view) {},
      .terminateApplication = [] {},
      .arguments = {},
  }};
};

// All cases run in order on the same control. The first finds v1.3.0, and the older tag and the
// failed connection that follow must still leave that update known.
TEST_F(UpdateControlTest, AManualCheckShowsItsOutcomeAndNeverForgetsAKnownUpdate) {
  struct Case {
    std::optional<std::string> remote;  // none: the service does not answer
    std::string status;
    std::string logLine;
  };
  // The tag "v1.2" against the local "1.2.0" counts as up to date. For that case the log line
  // differs from the status text.
  const Case cases[] = {
      {"v1.3.0", "發現新版本（v1.3.0）", "發現新版本（v1.3.0）"},
      {"v1.2", "目前已是最新版本（1.2.0）", "已是最新版本（1.2.0）"},
      {std::nullopt, "檢查失敗（無法連線 GitHub）", "檢查失敗（無法連線 GitHub）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    if (c.remote) {
      answerLatest(*c.remote);
    } else {
      // Port 1 on the loopback address refuses the connection, which gives the failure case
      // without a server answer.
      preferences->writeText(PreferenceKeys::updateAPIHost, "http://127.0.0.1:1");
      preferences->writeText(PreferenceKeys::updateWebHost, "http://127.0.0.1:1");
    }
    log.clear();
    control.checkForUpdatesManually();
    // The checking state and its status text are set inside the call, before the scheduler has run
    // anything.
    EXPECT_TRUE(control.isCheckingUpdate());
    EXPECT_EQ(control.updateCheckStatusText(), "正在檢查更新…");
    settle([&] { return !control.isCheckingUpdate(); });
    EXPECT_EQ(control.updateCheckStatusText(), c.status);
    // The log holds exactly two lines per check, the start and the outcome, because it is cleared
    // before each call.
    EXPECT_EQ(log, (std::vector<std::string>{"正在檢查更新…", c.logLine}));
    // The update found first stays known.
    ASSERT_TRUE(control.updateAvailable());
    EXPECT_EQ(control.updateAvailable()->version, "v1.3.0");
  }
}

// An automatic check that finds the same version changes nothing observable on the control. The
// test therefore waits for the diagnostic log line and then drains the scheduler before asserting
// no update.
TEST_F(UpdateControlTest, TheAutomaticCheckAnnouncesANewerReleaseOnly) {
  DiagLogCapture diagLog;
  answerLatest("v1.2.0");
  control.startAutomaticCheck();
  settle([&] { return diagLog.mentions("已是最新"); });
  scheduler.runUntilIdle();
  EXPECT_EQ(control.updateAvailable(), std::nullopt);
  answerLatest("v2.0.0");
  control.startAutomaticCheck();
  settle([&] { return control.updateAvailable().has_value(); });
  // The log holds only the announcement, so neither automatic check logged its start and the
  // up-to-date result logged nothing to it.
  EXPECT_EQ(log, std::vector<std::string>{"發現新版本（v2.0.0），可前往 GitHub 下載"});
  // An automatic check leaves the status text empty, unlike a manual one.
  EXPECT_EQ(control.updateCheckStatusText(), std::nullopt);
}

// The second startInPlaceUpdate arrives while the first is still downloading, and the log shows it
// added nothing.
TEST_F(UpdateControlTest, ADownloadRequestWhileOneRunsChangesNothing) {
  answerLatest("v2.0.0");
  control.startAutomaticCheck();
  settle([&] { return control.updateAvailable().has_value(); });
  log.clear();
  control.startInPlaceUpdate();
  EXPECT_TRUE(control.isDownloadingUpdate());
  control.startInPlaceUpdate();
  EXPECT_EQ(log, std::vector<std::string>{"開始下載更新套件（v2.0.0）..."});
  // The release page is no installable asset: one failure, the download over.
  settle([&] { return !control.isDownloadingUpdate(); });
  // answerLatest served no asset, so preparation fails with one status and nothing is staged.
  EXPECT_EQ(control.updateCheckStatusText(),
            "更新準備失敗：此版本未提供自動安裝檔，請前往發布頁面下載");
  EXPECT_EQ(control.stagedUpdateAppURL(), std::nullopt);
}

// The root installer as the service's control sees it: its answer, and how often it was asked.
class AnsweringRootInstaller final : public RootUpdateInstaller {
 public:
  // The callback is ignored. An empty answer means installed, and a text is the refusal reason
  // that the control shows after its failure prefix.
  std::optional<std::string> install(const std::function<bool()>&) override {
    ++runs;
    return answer;
  }
  // The counter is atomic so the test can read it without a data race if install is called on
  // another thread.
  std::atomic<int> runs = 0;
  std::optional<std::string> answer;
};

// The service's package, signed by the installed package's signer (made with the openssl tool,
// as the release script signs), found, downloaded and handed to the root installer.
class RootInstallerUpdateControlTest : public UpdateControlTest {
 protected:
  // The constructor body runs after updater exists, but the signer key and asset are only read
  // once a check runs, which stage starts later. The script makes an ed25519 key and writes the
  // raw 32-byte public key, in base64, both to the installed tree and as the first line of the
  // .sig file. The signature of asset.deb, in base64, is the second line.
  RootInstallerUpdateControlTest() {
    const auto script = "cd '" + folder.path().string() + "' && mkdir -p tree/share/orvessa && "
        "openssl genpkey -algorithm ed25519 -out k.pem && printf '!<arch>\\nnew' > asset.deb && "
        "openssl pkey -in k.pem -pubout -outform DER | tail -c 32 | base64 -w0 > pub && "
        "echo >> pub && cp pub tree/share/orvessa/release-signer.pub && "
        "openssl pkeyutl -sign -inkey k.pem -rawin -in asset.deb -out s.bin && "
        "{ cat pub; base64 -w0 s.bin; echo; } > asset.deb.sig";
    // Inside a constructor only EXPECT can report here, so a failed script shows up later as a
    // failed stage.
    EXPECT_EQ(runTool({"bash", "-c", script}).status, 0);
    // The file name comes from updater->assetName(), so the listed asset matches what the checker
    // looks for.
    const auto name = "/dl/" + updater->assetName();
    server.file(name, folder / "asset.deb");
    server.file(name + ".sig", folder / "asset.deb.sig");
    server.json("/repos/o/n/releases/latest",
                {{"tag_name", "v2.0.0"},
                 {"html_url", server.base() + "/o/n/releases/tag/v2.0.0"},
                 {"assets", {{{"name", updater->assetName()},
                              {"browser_download_url", server.base() + name}}}}});
  }

  // Found and downloaded: the window's button to install is there.
  void stage() {
    // The order matters: find the release, download the asset, then confirm a staged app. The log
    // is cleared so each test sees only the install lines.
    service.startAutomaticCheck();
    settle([&] { return service.updateAvailable().has_value(); });
    service.startInPlaceUpdate();
    settle([&] { return !service.isDownloadingUpdate(); });
    ASSERT_TRUE(service.stagedUpdateAppURL().has_value()) << *service.updateCheckStatusText();
    log.clear();
  }

  // folder is declared before updater because the installation root and hand-off path are built
  // from it.
  TempDir folder;
  std::shared_ptr<AnsweringRootInstaller> installer = std::make_shared<AnsweringRootInstaller>();
  // A package installation restarted by its service manager, with a root installer, takes the
  // root-installer path when an update is applied.
  std::shared_ptr<UpdateChecker> updater = UpdateChecker::create({
      .mainQueue = mainQueue,
      .preferences = preferences,
      .processes = nullptr,
      .build = {.applicationID = "org.orvessa.Student", .localDisplayVersion = "1.2.0"},
      .installation = {.kind = Installation::Kind::package, .root = folder / "tree"},
      .restartedByServiceManager = true,
      .openURL = nullptr,
      .rootInstaller = installer,
      .packageHandOff = folder / "state/update",
  });
  // Counts calls to terminateApplication, which is how a successful install ends the service here.
  int terminated = 0;
  // A second UpdateControl over this fixture's updater. The base fixture's control still exists
  // but is not used by these tests.
  UpdateControl service{{
      .updater = updater,
      .quitGuard = quitGuard,
      .log = [this](std::string line) { log.push_back(std::move(line)); },
      .changed = [](std::string_view) {},
      .terminateApplication = [this] { ++terminated; },
      .arguments = {},
  }};
};

TEST_F(RootInstallerUpdateControlTest, TheWindowFollowsTheRootInstallerAndARefusalKeepsTheServiceRunning) {
  stage();
  installer->answer = "更新套件的版本不比已安裝的版本新，已拒絕安裝";
  service.restartAndApplyUpdate();
  // The installing status is set in the call itself, before the installer has run.
  EXPECT_EQ(service.updateCheckStatusText(), "正在由系統安裝程式安裝更新…");
  // A second click while the installer runs starts no second run.
  service.restartAndApplyUpdate();
  settle([&] { return log.size() >= 2; });
  EXPECT_EQ(installer->runs, 1);
  EXPECT_EQ(log, (std::vector<std::string>{
                     "正在由系統安裝程式安裝更新…",
                     "更新安裝失敗：更新套件的版本不比已安裝的版本新，已拒絕安裝"}));
  EXPECT_EQ(service.updateCheckStatusText(),
            "更新安裝失敗：更新套件的版本不比已安裝的版本新，已拒絕安裝");
  // A refusal keeps the service running, so terminateApplication was never called.
  EXPECT_EQ(terminated, 0);

  // Installed: the service quits through its quit path, and its service manager starts the new one.
  installer->answer.reset();
  log.clear();
  service.restartAndApplyUpdate();
  settle([&] { return terminated == 1; });
  EXPECT_EQ(installer->runs, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"正在由系統安裝程式安裝更新…",
                                           "更新已安裝，正在以新版本重新啟動…"}));
}

}  // namespace
}  // namespace orvessa::test

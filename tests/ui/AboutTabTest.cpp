// The about tab's update card as a person sees it: the check, the newer version with its download
// button, the download's progress, the restart button once the update is ready, a failure, and
// the package that needs an administrator. The release service is a local server on loopback;
// the updater downloads, verifies and stages for real.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "control/PreferenceKeys.h"
#include "support/ReleaseServer.h"
#include "support/TempDir.h"
#include "system/ChildProcessRunner.h"
#include "system/Installation.h"
#include "system/UpdateChecker.h"
#include "system/UpdateTestKit.h"
#include "ui/AboutTab.h"
#include "ui/StudioFixture.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

namespace fs = std::filesystem;

// The privileged installer and the restart script are noted, not run: the script would wait for
// this test to end and the installer would ask for an administrator. The installer runs on the
// update thread while the test reads on the main thread.
class NotingRunner final : public ChildProcessRunner {
 public:
  using Commands = std::vector<std::vector<std::string>>;

  std::optional<std::string> runToEnd(const std::vector<std::string>& arguments) override {
    std::lock_guard guard(lock_);
    ran_.push_back(arguments);
    return runToEndAnswer_;
  }
  std::optional<std::string> startDetached(const std::vector<std::string>& arguments,
                                           const fs::path&) override {
    std::lock_guard guard(lock_);
    started_.push_back(arguments);
    return std::nullopt;
  }
  void answerRunsWith(std::string answer) {
    std::lock_guard guard(lock_);
    runToEndAnswer_ = std::move(answer);
  }
  Commands ran() const {
    std::lock_guard guard(lock_);
    return ran_;
  }
  Commands started() const {
    std::lock_guard guard(lock_);
    return started_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::string> runToEndAnswer_;
  Commands ran_;
  Commands started_;
};

// A release service that offers v9.0.0 with this installation's asset, and an installation signed
// by the same signer. Built before the studio, whose listener checks for updates as it starts.
struct ReleaseWorld {
  explicit ReleaseWorld(Installation::Kind kind) : kind(kind) {
    fs::create_directories(installed / "share/orvessa");
    std::ofstream(installed / Installation::signerKeyFile) << signer.publicKey() << "\n";
  }

  std::shared_ptr<UpdateChecker> makeUpdater(std::shared_ptr<SerialQueue> mainQueue,
                                             std::shared_ptr<PreferenceStore> preferences) {
    preferences->writeText(PreferenceKeys::updateRepository, "o/n");
    preferences->writeText(PreferenceKeys::updateAPIHost, server.base());
    preferences->writeText(PreferenceKeys::updateWebHost, server.base());
    auto updater = UpdateChecker::create({
        .mainQueue = std::move(mainQueue),
        .preferences = std::move(preferences),
        .processes = runner,
        .build = {.applicationID = "org.orvessa.Student", .localDisplayVersion = "1.0.0"},
        .installation = {.kind = kind, .root = installed},
        .restartedByServiceManager = false,
        .openURL = [](const std::string&) {},
    });
    assetPath = "/dl/v9.0.0/" + updater->assetName();
    server.json("/repos/o/n/releases/latest",
                {{"tag_name", "v9.0.0"},
                 {"html_url", server.base() + "/o/n/releases/tag/v9.0.0"},
                 {"assets", {{{"name", updater->assetName()},
                              {"browser_download_url", server.base() + assetPath}}}}});
    return updater;
  }

  // Publishes the asset (slowly, so the progress shows) with its signature.
  void publishAsset() {
    const auto asset = files / "asset";
    if (kind == Installation::Kind::perUserTree) {
      auto entries = applicationTree("Orvessa", "v9", signer.publicKey());
      std::string noise(300000, '\0');
      for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
      entries.push_back({.path = "Orvessa/share/orvessa/data.bin", .content = noise});
      writeTarGz(asset, entries);
    } else {
      std::ofstream(asset) << "!<arch>\npretend package";
    }
    server.file(assetPath, asset, true);
    std::ofstream(files / "asset.sig") << signer.signatureOf(asset);
    server.file(assetPath + ".sig", files / "asset.sig");
  }

  Installation::Kind kind;
  TempDir files;
  fs::path installed = kind == Installation::Kind::perUserTree
                           ? Installation::perUserFolder() / "Orvessa"
                           : files.path() / "usr";
  ReleaseServer server;
  ReleaseSigner signer;
  std::shared_ptr<NotingRunner> runner = std::make_shared<NotingRunner>();
  std::string assetPath;
};

class AboutTabTest : protected ReleaseWorld, public StudioFixture {
 protected:
  explicit AboutTabTest(Installation::Kind kind = Installation::Kind::perUserTree)
      : ReleaseWorld(kind), StudioFixture([this](StudioFixture& studio) {
          return makeUpdater(mainQueue, preferences);
        }) {
    // As the main window does: every change of the listener's fields refreshes the tabs.
    listener->onChange = [this](std::string_view) { tab.refresh(); };
    EXPECT_TRUE(settleUntil([&] { return visible("updateAvailable"); }))
        << "the check at start found no newer version";
  }

  template <typename Widget = QWidget>
  Widget& child(const char* name) {
    auto* found = tab.findChild<Widget*>(name);
    EXPECT_NE(found, nullptr) << name;
    return *found;
  }
  bool visible(const char* name) { return child(name).isVisibleTo(&tab); }
  QString label(const char* name) { return child<QLabel>(name).text(); }

  // Runs the main queue and Qt's events until `done`, for at most 20 seconds of the updater's
  // real network and file work.
  bool settleUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      settle();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  AboutTab tab{*context};
};

class AboutTabPackageTest : public AboutTabTest {
 protected:
  AboutTabPackageTest() : AboutTabTest(Installation::Kind::package) {}
};

TEST_F(AboutTabTest, TheCheckShowsCheckingThenTheNewerVersionWithItsDownloadButton) {
  EXPECT_EQ(label("updateAvailable"), "發現新版本（v9.0.0）");
  EXPECT_TRUE(visible("downloadUpdate"));
  EXPECT_FALSE(visible("restartUpdate"));
  EXPECT_FALSE(visible("downloadProgress"));

  auto& check = child<QPushButton>("checkUpdate");
  ASSERT_TRUE(check.isEnabled());
  check.click();
  EXPECT_EQ(check.text(), "檢查中…");
  EXPECT_FALSE(check.isEnabled());
  EXPECT_EQ(label("updateStatus"), "正在檢查更新…");

  ASSERT_TRUE(settleUntil([&] { return check.isEnabled(); }));
  EXPECT_EQ(check.text(), "檢查更新");
  EXPECT_EQ(label("updateStatus"), "發現新版本（v9.0.0）");
  EXPECT_TRUE(visible("downloadUpdate"));
}

TEST_F(AboutTabTest, TheDownloadShowsItsProgressThenTheRestartButton) {
  publishAsset();
  child<QPushButton>("downloadUpdate").click();
  ASSERT_TRUE(settleUntil([&] { return label("updateStatus").startsWith("正在下載更新 ("); }));
  EXPECT_TRUE(visible("downloadProgress"));
  EXPECT_FALSE(visible("downloadUpdate"));
  EXPECT_FALSE(visible("restartUpdate"));
  const int percent = child<QProgressBar>("downloadProgress").value();
  EXPECT_LE(percent, 85);
  EXPECT_EQ(label("updateStatus"), QString("正在下載更新 (%1%)...").arg(percent));

  ASSERT_TRUE(settleUntil([&] { return visible("restartUpdate"); }));
  EXPECT_EQ(label("updateStatus"), "更新已就緒，點擊「立即重啟」即可完成更新");
  EXPECT_FALSE(visible("downloadProgress"));
  EXPECT_FALSE(visible("downloadUpdate"));
  EXPECT_EQ(child<QPushButton>("restartUpdate").text(), "立即重啟完成更新");

  child<QPushButton>("restartUpdate").click();
  const auto started = runner->started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0][4], (Installation::stagingFolder() / "Orvessa").string());
  EXPECT_TRUE(quitGuard.isAuthorizedToQuit());
}

TEST_F(AboutTabTest, AFailedDownloadSaysWhyAndOffersTheDownloadAgain) {
  // Nothing published at the asset's address: the service answers 404.
  child<QPushButton>("downloadUpdate").click();
  ASSERT_TRUE(settleUntil([&] { return label("updateStatus").startsWith("更新準備失敗"); }));
  EXPECT_EQ(label("updateStatus"), "更新準備失敗：下載更新檔失敗（HTTP 404）");
  EXPECT_TRUE(visible("downloadUpdate"));
  EXPECT_FALSE(visible("downloadProgress"));
  EXPECT_FALSE(visible("restartUpdate"));
}

TEST_F(AboutTabPackageTest, WithoutAnAdministratorItSaysWhichPackageATechnicianInstalls) {
  publishAsset();
  child<QPushButton>("downloadUpdate").click();
  ASSERT_TRUE(settleUntil([&] { return visible("restartUpdate"); }));

  runner->answerRunsWith("exit status 126");  // pkexec: nobody authorised it
  child<QPushButton>("restartUpdate").click();
  ASSERT_TRUE(settleUntil([&] { return !runner->ran().empty() && label("updateStatus").contains("sudo"); }));
  const auto staged = Installation::stagingFolder() / fs::path(assetPath).filename();
  EXPECT_EQ(label("updateStatus").toStdString(),
            "發現新版本（v9.0.0）。安裝新版本需要管理員授權；請技術人員執行：sudo apt install " +
                staged.string());
  EXPECT_TRUE(child<QLabel>("updateStatus").wordWrap());
  // The student keeps running, and the restart stays offered for when an administrator is near.
  EXPECT_FALSE(quitGuard.isAuthorizedToQuit());
  EXPECT_TRUE(runner->started().empty());
  EXPECT_TRUE(visible("restartUpdate"));
}

}  // namespace

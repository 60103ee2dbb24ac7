/*
 * Tests UpdateChecker against a local ReleaseServer that answers set paths with scripted JSON,
 * redirects or pages, and records each request. The fixture points the repository, API host and
 * web host preferences at that server. It builds each checker on a manual scheduler's main queue,
 * with a per-user installation rooted in a temporary home. check() returns the found UpdateInfo or
 * none directly, while checkForUpdate reports through a callback that arrives only when the
 * scheduler is pumped. Static helpers for version comparison, normalization and the channel
 * preference are tested without the server. The other cases cover routing by channel, the token
 * header, the web fallback, asset choice, the answer size cap, the cleaning of service text, and
 * stopping a check.
 */
#include "system/UpdateChecker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "control/PreferenceKeys.h"
#include "support/DiagLogCapture.h"
#include "support/MemoryPreferenceStore.h"
#include "support/ReleaseServer.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/TempDir.h"
#include "system/UpdateSource.h"
#include "system/UpdateTestKit.h"

namespace orvessa::test {
namespace {

using nlohmann::json;

// Each asset gets a download address made from its name, so tests can predict the chosen asset's
// URL.
json release(const std::string& tag, std::vector<std::string> assetNames = {}) {
  json assets = json::array();
  for (const auto& name : assetNames) {
    assets.push_back({{"name", name}, {"browser_download_url", "https://dl.example/" + name}});
  }
  return {{"tag_name", tag}, {"html_url", "https://web.example/o/n/releases/tag/" + tag},
          {"assets", assets}};
}

class UpdateCheckerTest : public ::testing::Test {
 protected:
  // Written before any checker exists; tests that change a preference create a new checker
  // afterwards.
  UpdateCheckerTest() {
    preferences->writeText(PreferenceKeys::updateRepository, "o/n");
    preferences->writeText(PreferenceKeys::updateAPIHost, server.base());
    preferences->writeText(PreferenceKeys::updateWebHost, server.base());
  }

  // The defaults describe a stable student build at 1.0.0; no process runner or URL opener is
  // supplied.
  std::shared_ptr<UpdateChecker> checker(const std::string& applicationID = "org.orvessa.Student",
                                         const std::string& version = "1.0.0",
                                         bool isAlphaBuild = false) {
    return UpdateChecker::create({
        .mainQueue = mainQueue,
        .preferences = preferences,
        .processes = nullptr,
        .build = {.applicationID = applicationID,
                  .localDisplayVersion = version,
                  .isAlphaBuild = isAlphaBuild},
        .installation = {.kind = Installation::Kind::perUserTree, .root = home.path()},
        .openURL = nullptr,
    });
  }

  // The whole check as the listener runs it: (info, succeeded).
  std::pair<std::optional<UpdateInfo>, bool> checkForUpdate(UpdateChecker& updater) {
    // Stays empty until the callback runs, which needs the scheduler to be pumped.
    std::optional<std::pair<std::optional<UpdateInfo>, bool>> outcome;
    updater.checkForUpdate([&](std::optional<UpdateInfo> info, bool succeeded) {
      outcome.emplace(std::move(info), succeeded);
    });
    EXPECT_TRUE(pumpUntil(scheduler, [&] { return outcome.has_value(); }));
    // If the callback never came, the failed expectation above is recorded and (none, false) is
    // returned.
    return outcome.value_or(std::pair{std::nullopt, false});
  }

  ReleaseServer server;
  TempDir home;
  ManualScheduler scheduler;
  std::shared_ptr<SerialQueue> mainQueue = scheduler.makeQueue("main");
  std::shared_ptr<MemoryPreferenceStore> preferences = std::make_shared<MemoryPreferenceStore>();
};

TEST(UpdateVersionTest, ComparesTheNumbersInEachVersionPositionByPosition) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  for (const auto& [a, b, older] : {Case{"1.2", "1.2.0", false}, Case{"1.2", "1.2.1", true},
                                    Case{"1.10", "1.9", false}, Case{"1.9", "1.10", true},
                                    Case{"v1.2.3", "1.2.3-alpha.4", true},
                                    Case{"2.0 (15)", "2.0 (16)", true}, Case{"", "0.0.1", true},
                                    Case{"1.0.0", "99999999999999999999.1", false}}) {
    EXPECT_EQ(UpdateChecker::isOlder(a, b), older) << a << " vs " << b;
  }
  // Normalizing trims whitespace, lowercases, and drops just one leading v.
  EXPECT_EQ(UpdateChecker::normalize("  V1.2.3-Alpha\n"), "1.2.3-alpha");
  EXPECT_EQ(UpdateChecker::normalize("vv2"), "v2");
}

TEST(UpdateChannelTest, ChannelPreferenceIsStoredByItsRawTextAndRemovedWhenNone) {
  MemoryPreferenceStore preferences;
  EXPECT_EQ(UpdateChecker::preferredChannel(preferences), std::nullopt);
  UpdateChecker::setPreferredChannel(preferences, UpdateChannel::preview);
  EXPECT_EQ(preferences.readText("orvessa.updateChannel"), "preview");
  EXPECT_EQ(UpdateChecker::preferredChannel(preferences), UpdateChannel::preview);
  preferences.writeText("orvessa.updateChannel", "nightly");
  // An unknown stored value reads as no preference.
  EXPECT_EQ(UpdateChecker::preferredChannel(preferences), std::nullopt);
  UpdateChecker::setPreferredChannel(preferences, std::nullopt);
  // Choosing none removes the key rather than storing empty text.
  EXPECT_EQ(preferences.readValue("orvessa.updateChannel"), std::nullopt);
}

TEST_F(UpdateCheckerTest, RoutesEachChannelAndBuildToItsQuery) {
  server.json("/repos/o/n/releases/latest", release("v3.0.0"));
  server.json("/repos/o/n/releases?per_page=10",
              json::array({release("v3.1.0-beta"), release("v3.0.5-ALPHA.2"), release("v3.0.4-alpha")}));
  struct Case {
    std::optional<std::string> preference;
    bool alpha;
    const char* query;
    const char* version;
  };
  // Stable always asks for the latest release, even from an alpha build. Preview asks for the list
  // of ten: an alpha build takes the alpha release and any other build takes the first entry. With
  // no preference, or an unknown one, only an alpha build uses the list.
  const Case cases[] = {
      {"stable", false, "/repos/o/n/releases/latest", "v3.0.0"},
      {"stable", true, "/repos/o/n/releases/latest", "v3.0.0"},
      {"preview", true, "/repos/o/n/releases?per_page=10", "v3.0.5-ALPHA.2"},
      {"preview", false, "/repos/o/n/releases?per_page=10", "v3.1.0-beta"},
      {std::nullopt, true, "/repos/o/n/releases?per_page=10", "v3.0.5-ALPHA.2"},
      {std::nullopt, false, "/repos/o/n/releases/latest", "v3.0.0"},
      {"nightly", false, "/repos/o/n/releases/latest", "v3.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preference.value_or("(absent)") + (c.alpha ? " alpha" : " other"));
    if (c.preference) {
      preferences->writeText("orvessa.updateChannel", *c.preference);
    } else {
      preferences->remove("orvessa.updateChannel");
    }
    // Cleared each time, so the single expected path belongs to this check alone.
    server.clearRequests();
    // An alpha build keeps the ordinary application ID: the build itself says it is one.
    const auto info = checker("org.orvessa.Student", "1.0.0", c.alpha)->check();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, c.version);
    EXPECT_EQ(server.requestedPaths(), std::vector<std::string>{c.query});
  }
}

TEST_F(UpdateCheckerTest, AsksForTheAPIsJSONWithTheTokenFromTheEnvironmentAndNeverLogsIt) {
  DiagLogCapture log;
  server.json("/repos/o/n/releases/latest", release("v3.0.0"));
  {
    ScopedEnvironmentVariable token(UpdateSource::tokenVariable, "secret-token-1");
    checkForUpdate(*checker());
  }
  // Exactly one request: the API answered, so no web fallback was tried.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["accept"], "application/vnd.github.v3+json");
  EXPECT_EQ(requests[0]["authorization"], "Bearer secret-token-1");
  EXPECT_FALSE(log.mentions("secret-token-1"));
  // The log line shows both the raw tags and their normalized forms.
  EXPECT_TRUE(log.contains("更新檢查：遠端 v3.0.0 vs 本機 1.0.0（3.0.0 vs 1.0.0）→ 有新版本"));

  // Without the variable the token is read from the file the preference names.
  std::ofstream(home / "token") << "file-token-2\n";
  preferences->writeText(PreferenceKeys::updateTokenFile, (home / "token").string());
  server.clearRequests();
  checker()->check();
  EXPECT_EQ(server.requests().at(0)["authorization"], "Bearer file-token-2");
  preferences->remove(PreferenceKeys::updateTokenFile);
  server.clearRequests();
  checker()->check();
  // With neither source there is no authorization header at all.
  EXPECT_TRUE(server.requests().at(0)["authorization"].is_null());
}

TEST_F(UpdateCheckerTest, LatestReleaseFallsBackToTheWebRedirectWhenTheAPIGivesNoRelease) {
  server.route("/o/n/releases/latest", {{"status", 302}, {"location", "/o/n/releases/tag/v2.3.0"}});
  server.route("/o/n/releases/tag/v2.3.0",
               {{"status", 200}, {"type", "text/html"}, {"body", "<html></html>"}});
  // An answer that is not a release object with a text tag (a numeric tag, an array, a bare
  // string) sends the checker to the web page's redirect, whose location supplies the tag.
  for (const json& answer : {json{{"tag_name", 5}}, json::array(), json("v9")}) {
    SCOPED_TRACE(answer.dump());
    server.json("/repos/o/n/releases/latest", answer);
    auto updater = checker();
    const auto info = updater->check();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "v2.3.0");
    EXPECT_EQ(info->url, server.base() + "/o/n/releases/download/v2.3.0/" + updater->assetName());
    EXPECT_EQ(info->pageURL, server.base() + "/o/n/releases/tag/v2.3.0");
  }
  // The web fallback asks for HTML, not the API's JSON.
  EXPECT_EQ(server.requests().back()["accept"], "text/html");

  // A redirect that names no tag, or no answer from the API at all with no page either: none.
  server.route("/o/n/releases/latest", {{"status", 302}, {"location", "/o/n/releases"}});
  server.route("/repos/o/n/releases/latest", {{"status", 500}, {"body", "oops"}});
  EXPECT_EQ(checker()->check(), std::nullopt);
}

// An alpha build and an alpha application ID both put "Alpha-" into the asset name.
TEST_F(UpdateCheckerTest, ChoosesTheAssetOfThisBuildAndInstallationOrElseThePage) {
  auto student = checker();
  auto alpha = checker("org.orvessa.Student", "1.0.0", true);
  const auto suffix = student->assetSuffix();
  EXPECT_EQ(student->assetName(), "Orvessa-Student" + suffix);
  EXPECT_EQ(alpha->assetName(), "Orvessa-Alpha-Student" + suffix);
  EXPECT_EQ(checker("org.orvessa.alpha.Student")->assetName(), "Orvessa-Alpha-Student" + suffix);
  // The release script names its assets with the package's architecture.
  auto architecture = runTool({"dpkg", "--print-architecture"}).output;
  while (!architecture.empty() && architecture.back() == '\n') architecture.pop_back();
  EXPECT_EQ(suffix, "-linux-" + architecture + ".tar.gz");

  // The student's exact asset wins even though the teacher and alpha images come first; the .deb
  // with another suffix is never taken.
  server.json("/repos/o/n/releases/latest",
              release("v3", {"Orvessa-Teacher" + suffix, "Orvessa-Alpha-Student" + suffix,
                             "Orvessa-Student-linux-other.deb", "Orvessa-Student" + suffix}));
  EXPECT_EQ(student->check()->url, "https://dl.example/Orvessa-Student" + suffix);
  // Only an alpha image: taken by the second pass, without the alpha rule.
  server.json("/repos/o/n/releases/latest", release("v3", {"Orvessa-Alpha-Student" + suffix}));
  EXPECT_EQ(student->check()->url, "https://dl.example/Orvessa-Alpha-Student" + suffix);
  // Only a teacher image: no download for a student, the release page instead.
  server.json("/repos/o/n/releases/latest", release("v3", {"Orvessa-Teacher" + suffix}));
  EXPECT_EQ(student->check()->url, "https://web.example/o/n/releases/tag/v3");
  // Falling back to the page leaves the size unknown.
  EXPECT_EQ(student->check()->size, std::nullopt);

  // The size the release declares for the chosen asset bounds its download.
  auto sized = release("v3", {"Orvessa-Student" + suffix});
  sized["assets"][0]["size"] = 123456;
  server.json("/repos/o/n/releases/latest", sized);
  EXPECT_EQ(student->check()->size, 123456u);
}

TEST_F(UpdateCheckerTest, ReportsNothingNewerForTheSameVersionAndFailureWithoutAnAnswer) {
  DiagLogCapture log;
  server.json("/repos/o/n/releases/latest", release("v1.0.0"));
  auto [info, succeeded] = checkForUpdate(*checker("org.orvessa.Student", "1.0.0"));
  EXPECT_EQ(info, std::nullopt);
  EXPECT_TRUE(succeeded);
  EXPECT_TRUE(log.contains("更新檢查：遠端 v1.0.0 vs 本機 1.0.0（1.0.0 vs 1.0.0）→ 已是最新"));

  // The service is gone: the API and the page both fail.
  preferences->writeText(PreferenceKeys::updateAPIHost, "http://127.0.0.1:1");
  preferences->writeText(PreferenceKeys::updateWebHost, "http://127.0.0.1:1");
  std::tie(info, succeeded) = checkForUpdate(*checker());
  EXPECT_EQ(info, std::nullopt);
  // Failure is reported as not succeeded, unlike "nothing newer", which succeeds with no info.
  EXPECT_FALSE(succeeded);
  EXPECT_TRUE(log.contains("更新檢查失敗（無網路或 API 不可用）"));
}

TEST_F(UpdateCheckerTest, WithoutAReleaseSourceTheCheckIsSkippedWithOneLogLine) {
  DiagLogCapture log;
  // Rejected repositories: empty, one with "..", three segments, and one with a space; each logs
  // the skip line once and sends no request.
  for (const char* repository : {"", "o/../n", "o/n/x", "o n/x"}) {
    SCOPED_TRACE(repository);
    preferences->writeText(PreferenceKeys::updateRepository, repository);
    auto updater = checker();
    EXPECT_FALSE(updater->isConfigured());
    const auto [info, succeeded] = checkForUpdate(*updater);
    EXPECT_EQ(info, std::nullopt);
    EXPECT_FALSE(succeeded);
  }
  EXPECT_EQ(log.count("更新檢查略過：此版本未設定更新來源"), 4u);
  EXPECT_TRUE(server.requests().empty());
  // The environment overrides the preference.
  ScopedEnvironmentVariable repository(UpdateSource::repositoryVariable, "o/n");
  EXPECT_TRUE(checker()->isConfigured());
}

// A stranger on the way to the release service (or the service itself) answers the check that
// runs at every start: it never gets more than the answer cap of memory, and nothing waits for
// the end of an endless answer.
TEST_F(UpdateCheckerTest, AnAnswerOverTheCapIsAbandonedAtTheCapAndTheCheckFails) {
  // With 900 repetitions the body is about 900 KiB, under the 1 MiB cap named in the log line.
  const std::string kibibyte(1024, 'x');
  const std::string notes = R"({"tag_name": "v9.0.0", "body": ")";
  // Within the cap a long answer is read as usual.
  server.route("/repos/o/n/releases/latest",
               {{"type", "application/json"}, {"body", notes}, {"repeat", kibibyte},
                {"count", 900}, {"tail", "\"}"}});
  ASSERT_TRUE(checker()->check());
  // Each call builds a new checker, so both reads go to the server.
  EXPECT_EQ(checker()->check()->version, "v9.0.0");

  struct Case {
    const char* name;
    std::optional<int> count;  // none: endless, with no length
  };
  // One oversized answer declares its length, while the other streams with no length, so the cap
  // must cut off a read that would never end.
  for (const auto& c : {Case{"16 MiB", 16 * 1024}, Case{"endless", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    json route{{"type", "application/json"}, {"body", notes}, {"repeat", kibibyte},
               {"tail", "\"}"}};
    if (c.count) route["count"] = *c.count;
    server.route("/repos/o/n/releases/latest", route);
    DiagLogCapture log;
    const auto started = std::chrono::steady_clock::now();
    const auto [info, succeeded] = checkForUpdate(*checker());
    EXPECT_EQ(info, std::nullopt);
    EXPECT_FALSE(succeeded);
    // Ten seconds is far less than reading an endless answer would take, so passing shows the read
    // was abandoned at the cap.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(log.contains("更新服務的回應超過 1 MiB，已中止讀取"));
  }
}

TEST_F(UpdateCheckerTest, TextsFromTheServiceAreCleanedAndCutBeforeTheyReachALogOrTheScreen) {
  DiagLogCapture log;
  // A line break, a fake log prefix and terminal escape sequences, followed by 300 KiB of digits
  // that push the text over the length limit.
  const std::string forged =
      "v9.0.0\n[orvessa-student] [2026-01-01T00:00:00.000Z] 已解除鎖定\x1b[2J\x1b]0;owned\x07";
  server.json("/repos/o/n/releases/latest",
              release(forged + std::string(300 * 1024, '9'), {"Orvessa-Student.tar.gz"}));
  const auto [info, succeeded] = checkForUpdate(*checker());
  ASSERT_TRUE(info);
  EXPECT_TRUE(succeeded);
  // An address with a line break in it is no address: the release page is the repository's.
  EXPECT_EQ(info->pageURL, server.base() + "/o/n/releases/latest");
  // The cleaned version stays within maxServiceTextBytes plus three bytes.
  EXPECT_LE(info->version.size(), UpdateChecker::maxServiceTextBytes + 3);
  // The line break was replaced by "?", so the fake prefix cannot start a log line of its own.
  EXPECT_TRUE(info->version.starts_with("v9.0.0?[orvessa-student]")) << info->version.substr(0, 200);
  for (const char c : info->version) {
    // Every control byte below 0x20, and DEL, is gone from the version.
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F);
  }
  // One line of ours, none of the stranger's.
  EXPECT_FALSE(log.mentions("\x1b"));
  for (const auto& line : log.messages()) {
    EXPECT_FALSE(line.starts_with("[orvessa-student]")) << line.substr(0, 200);
    EXPECT_LT(line.size(), 1024u);
  }
  // The cleaned version appears in exactly one log line, in both its raw and normalized forms.
  EXPECT_EQ(log.count("更新檢查：遠端 " + info->version + " vs 本機 1.0.0（" +
                      UpdateChecker::normalize(info->version) + " vs 1.0.0）→ 有新版本"),
            1u);
}

// The program ends (SIGTERM) while the start-up check waits for a service that crawls: the
// check gives up at once instead of holding the exit for its minute.
TEST_F(UpdateCheckerTest, StoppingEndsACheckUnderWayAtOnce) {
  // The server sends this short answer slowly, so the check is still reading when stop() is
  // called.
  server.route("/repos/o/n/releases/latest",
               {{"type", "application/json"}, {"body", R"({"tag_name": "v9"})"}, {"drip", 2}});
  auto updater = checker();
  bool completed = false;
  updater->checkForUpdate([&](std::optional<UpdateInfo>, bool) { completed = true; });
  // Gives the request time to start before stopping.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto stopping = std::chrono::steady_clock::now();
  updater->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(3));
  // Draining the main queue shows that a stopped check never delivers a result, not even a
  // failure.
  scheduler.runUntilIdle();
  EXPECT_FALSE(completed);
}

}  // namespace
}  // namespace orvessa::test

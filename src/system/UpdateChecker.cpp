/*
 * Asks a GitHub-style release API whether a newer release exists. checkForUpdate hands the check
 * to the worker thread; check resolves the update source, builds a ReleaseQuery and picks a query
 * by stored channel and build kind, and the result is compared with the local version and posted
 * to the main queue as (newer release or none, whether the check succeeded). The worker's stopping
 * flag runs through every request so an ending program abandons it, and the constructor queues the
 * removal of leftover work folders ahead of any check.
 */
#include "system/UpdateChecker.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "control/DiagLog.h"
#include "control/PeerText.h"
#include "control/PreferenceKeys.h"
#include "control/PreferenceStore.h"
#include "control/PreferenceValue.h"
#include "control/TextTrimming.h"
#include "system/HttpClient.h"
#include "system/UpdateSource.h"
#include "system/UpdateWorker.h"

#ifndef ORVESSA_PACKAGE_ARCHITECTURE
// Used only when the build defines no architecture; asset names then carry "unknown".
#define ORVESSA_PACKAGE_ARCHITECTURE "unknown"
#endif

namespace orvessa {
namespace {

using nlohmann::json;

// The longest address taken from the service; real ones are a few hundred bytes.
constexpr std::size_t maxAddressBytes = 2048;

// An address the service gave that may be fetched or opened: http(s), printable ASCII only (no
// white space or control character to split a log line or a command), and not absurdly long.
bool isPlainAddress(std::string_view text) {
  // The length cap is checked before any byte is scanned.
  if (text.size() > maxAddressBytes) return false;
  if (!text.starts_with("https://") && !text.starts_with("http://")) return false;
  // The range excludes space, control characters, DEL and every byte of 0x80 or above, so an
  // address with non-ASCII text is refused.
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c > 0x20 && c < 0x7F; });
}

// A tag or name of the service as it may be shown and logged.
std::string serviceText(std::string_view text) {
  return PeerText::forLog(text, UpdateChecker::maxServiceTextBytes);
}

// What a check knows while it reads the service's answers.
struct ReleaseQuery {
  // Both are references: a query is built and used within one call of check, and must not outlive
  // the values it refers to.
  const UpdateSource& source;
  const BuildIdentity& build;
  std::string assetSuffix;
  std::string assetName;
  // Whether the program is ending: a request under way then gives up at once.
  std::function<bool()> stopping;

  HttpClient::Progress whileRunning() const {
    // Copies the stopping function, so the callback does not refer back to the query; it returns
    // false once stopping turns true.
    return [stopping = stopping](std::uint64_t, std::uint64_t) { return !stopping(); };
  }

  // One API request; only a 200 answer whose body is JSON, within its cap, counts.
  std::optional<json> fetchJSON(const std::string& path) const {
    HttpClient::Headers headers{{"Accept", "application/vnd.github.v3+json"}};
    // The token is sent only when the source has one.
    if (source.token) headers.emplace_back("Authorization", "Bearer " + *source.token);
    const auto response = HttpClient::get(source.apiBase() + path, headers, true,
                                          {.maxBytes = UpdateChecker::maxJSONBytes},
                                          whileRunning());
    // A body over the cap is logged here.
    if (response.failure == HttpResponse::Failure::tooLarge) {
      DiagLog::log("更新服務的回應超過 1 MiB，已中止讀取");
    }
    if (!response.transportOK || response.status != 200) return std::nullopt;
    // Parsing without exceptions: malformed JSON comes back as a discarded value instead of
    // throwing.
    auto parsed = json::parse(response.body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  // None for a non-object, a missing key, or a value that is not a string.
  static std::optional<std::string> textOf(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  }

  struct ChosenAsset {
    std::string address;
    std::optional<std::uint64_t> size;
  };

  // Takes the first asset in the service's order whose name and address are present and the
  // address plain, whose lowercased name ends with the suffix, whose "teacher" matches the build
  // and, with the alpha rule, whose "alpha" matches too. For a non-alpha student build with suffix
  // "-linux-amd64.deb", "Orvessa-Alpha-Student-linux-amd64.deb" fails the alpha rule and
  // "Orvessa-Teacher-linux-amd64.deb" always fails.
  std::optional<ChosenAsset> chooseAsset(const json& assets, bool withAlphaRule) const {
    const auto suffix = TextTrimming::asciiLowercased(assetSuffix);
    for (const auto& asset : assets) {
      const auto name = textOf(asset, "name");
      const auto address = textOf(asset, "browser_download_url");
      if (!name || !address || !isPlainAddress(*address)) continue;
      const auto lower = TextTrimming::asciiLowercased(*name);
      if (!lower.ends_with(suffix)) continue;
      if (withAlphaRule && (lower.find("alpha") != std::string::npos) != build.isAlpha()) continue;
      if ((lower.find("teacher") != std::string::npos) != build.isTeacher()) continue;
      std::optional<std::uint64_t> size;
      // The size is taken only as an unsigned integer; any other value leaves it unknown.
      if (const auto found = asset.find("size");
          found != asset.end() && found->is_number_unsigned()) {
        size = found->get<std::uint64_t>();
      }
      return ChosenAsset{*address, size};
    }
    return std::nullopt;
  }

  // The release page falls back to the repository's latest-release page. The second pass, without
  // the alpha rule, lets a build take an asset of the other kind when the release has none of its
  // own; with no matching asset at all, the download address is the page.
  UpdateInfo makeInfo(const json& release, const std::string& tag) const {
    auto pageURL = textOf(release, "html_url");
    if (!pageURL || !isPlainAddress(*pageURL)) pageURL = source.repoPage() + "/releases/latest";
    std::optional<ChosenAsset> download;
    if (const auto assets = release.find("assets"); assets != release.end() && assets->is_array()) {
      download = chooseAsset(*assets, true);
      if (!download) download = chooseAsset(*assets, false);
    }
    return {.version = serviceText(tag),
            .url = download ? download->address : *pageURL,
            .pageURL = *pageURL,
            .size = download ? download->size : std::nullopt};
  }

  // The tag the web page's "/releases/latest" redirects to, for when the API does not answer.
  std::optional<std::string> resolveLatestTagViaWebRedirect() const {
    // Only where the redirects lead counts, not the page: its body is abandoned at the cap, and
    // the address it was read from still answers.
    const auto response =
        HttpClient::get(source.repoPage() + "/releases/latest", {{"Accept", "text/html"}}, true,
                        {.maxBytes = UpdateChecker::maxJSONBytes}, whileRunning());
    // A body cut off at the cap still counts as answered, since only the final address is read.
    const bool answered =
        response.transportOK || response.failure == HttpResponse::Failure::tooLarge;
    if (!answered || response.finalURL.empty()) return std::nullopt;
    std::string path = response.finalURL;
    if (const auto scheme = path.find("://"); scheme != std::string::npos) {
      const auto slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? "" : path.substr(slash);
    }
    path = path.substr(0, path.find_first_of("?#"));
    std::vector<std::string> components;
    // Splits on '/', dropping empty components; the last pass starts at the end of the path and
    // stops after it.
    for (std::size_t start = 0; start <= path.size();) {
      const auto end = std::min(path.find('/', start), path.size());
      if (end > start) components.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    // Without a "tag" component the redirect did not reach a release; otherwise the last component
    // is the tag, "v1.2.3" in the example above.
    if (std::find(components.begin(), components.end(), "tag") == components.end()) {
      return std::nullopt;
    }
    return components.back();
  }

  // The API is asked first. The fallback builds the download address from the tag and the expected
  // asset name and knows no size.
  std::optional<UpdateInfo> checkLatestRelease() const {
    const auto answer = fetchJSON("releases/latest");
    if (answer) {
      if (const auto tag = textOf(*answer, "tag_name")) return makeInfo(*answer, *tag);
    }
    const auto tag = resolveLatestTagViaWebRedirect();
    if (!tag) return std::nullopt;
    return UpdateInfo{
        .version = serviceText(*tag),
        .url = source.repoPage() + "/releases/download/" + *tag + "/" + assetName,
        .pageURL = source.repoPage() + "/releases/tag/" + *tag,
        .size = std::nullopt,
    };
  }

  // The first release in the answer's order whose tag contains "alpha" in any case.
  std::optional<UpdateInfo> checkAlphaRelease() const {
    const auto answer = fetchJSON("releases?per_page=10");
    if (!answer || !answer->is_array()) return std::nullopt;
    for (const auto& release : *answer) {
      const auto tag = textOf(release, "tag_name");
      if (tag && TextTrimming::asciiLowercased(*tag).find("alpha") != std::string::npos) {
        return makeInfo(release, *tag);
      }
    }
    return std::nullopt;
  }

  // The first release in the answer, whatever its kind.
  std::optional<UpdateInfo> checkAnyPreviewRelease() const {
    const auto answer = fetchJSON("releases?per_page=10");
    if (!answer || !answer->is_array() || answer->empty()) return std::nullopt;
    const auto tag = textOf(answer->front(), "tag_name");
    if (!tag) return std::nullopt;
    return makeInfo(answer->front(), *tag);
  }
};

// Each run of digits becomes one number, and text between runs is ignored: "v1.10.0-alpha2" gives
// 1, 10, 0, 2. A run too large for int64 is skipped whole.
std::vector<std::int64_t> numbersIn(std::string_view text) {
  std::vector<std::int64_t> numbers;
  std::size_t index = 0;
  while (index < text.size()) {
    if (!std::isdigit(static_cast<unsigned char>(text[index]))) {
      ++index;
      continue;
    }
    std::int64_t value = 0;
    bool fits = true;
    for (; index < text.size() && std::isdigit(static_cast<unsigned char>(text[index])); ++index) {
      const int digit = text[index] - '0';
      // Once the next digit would overflow, the rest of the run is read without adding to the
      // value.
      if (value > (INT64_MAX - digit) / 10) fits = false;
      if (fits) value = value * 10 + digit;
    }
    if (fits) numbers.push_back(value);
  }
  return numbers;
}

}  // namespace

std::shared_ptr<UpdateChecker> UpdateChecker::create(Services services) {
  return std::make_shared<UpdateChecker>(PrivateTag{}, std::move(services));
}

UpdateChecker::UpdateChecker(PrivateTag, Services services)
    : services_(std::move(services)), worker_(std::make_unique<UpdateWorker>()) {
  // What an earlier run's download left when it was killed goes first, off the main queue.
  worker_->post([] { removeLeftoverWorkFolders(); });
}

UpdateChecker::~UpdateChecker() = default;

bool UpdateChecker::isConfigured() const {
  return UpdateSource::resolve(*services_.preferences).has_value();
}

// The environment variable wins over the stored preference, read as text or, for other kinds, as
// its JSON form; unset or refused values take the default. The value is MiB: "512" gives 536870912
// bytes. The cap of 2^40 MiB keeps the shift by 20 within 64 bits.
std::uint64_t UpdateChecker::maxAssetBytes() const {
  std::optional<std::string> text;
  if (const char* value = std::getenv(maxAssetMiBVariable); value && value[0] != '\0') {
    text = value;
  } else if (const auto stored = services_.preferences->readValue(PreferenceKeys::updateMaxAssetMiB)) {
    text = stored->kind() == PreferenceValue::Kind::text ? stored->asText() : stored->otherJSON();
  }
  std::uint64_t mebibytes = 0;
  if (text) {
    const auto trimmed = TextTrimming::trimmedWhitespaceAndNewlines(*text);
    const auto [end, error] =
        std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), mebibytes);
    // Nonsense, zero or more than the address space counts as not set.
    if (error != std::errc() || end != trimmed.data() + trimmed.size() || mebibytes == 0 ||
        mebibytes > (std::uint64_t{1} << 40)) {
      mebibytes = 0;
    }
  }
  return (mebibytes ? mebibytes : defaultMaxAssetMiB) << 20;
}

void UpdateChecker::stop() { worker_->stop(); }

std::string UpdateChecker::assetSuffix() const {
  // A per-user tree installation updates from a tarball; every other kind from a .deb.
  const bool tree = services_.installation.kind == Installation::Kind::perUserTree;
  return std::string("-linux-") + ORVESSA_PACKAGE_ARCHITECTURE + (tree ? ".tar.gz" : ".deb");
}

// An alpha teacher build on a per-user tree expects
// "Orvessa-Alpha-Teacher-linux-<architecture>.tar.gz".
std::string UpdateChecker::assetName() const {
  return std::string("Orvessa-") + (build().isAlpha() ? "Alpha-" : "") +
         (build().isTeacher() ? "Teacher" : "Student") + assetSuffix();
}

std::optional<UpdateChannel> UpdateChecker::preferredChannel(const PreferenceStore& preferences) {
  const auto raw = preferences.readText(channelDefaultsKey);
  // Stored text that names no channel reads as no preference.
  return raw ? updateChannelFromRaw(*raw) : std::nullopt;
}

void UpdateChecker::setPreferredChannel(PreferenceStore& preferences,
                                        std::optional<UpdateChannel> channel) {
  if (channel) {
    preferences.writeText(channelDefaultsKey, std::string(rawValue(*channel)));
  } else {
    preferences.remove(channelDefaultsKey);
  }
}

// Drops surrounding white space and one leading "v" or "V", then lowercases.
std::string UpdateChecker::normalize(std::string_view version) {
  auto text = TextTrimming::trimmedWhitespaceAndNewlines(version);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return TextTrimming::asciiLowercased(text);
}

// Missing numbers count as 0, so "1.2" equals "1.2.0"; "1.9" is older than "1.10" because 9 < 10.
// "1.2.0-alpha1" against "1.2.0" compares 1 with a missing 0, so it is not older.
bool UpdateChecker::isOlder(std::string_view version, std::string_view than) {
  const auto a = numbersIn(version);
  const auto b = numbersIn(than);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const auto left = i < a.size() ? a[i] : 0;
    const auto right = i < b.size() ? b[i] : 0;
    if (left != right) return left < right;
  }
  return false;
}

std::optional<UpdateInfo> UpdateChecker::check() {
  const auto source = UpdateSource::resolve(*services_.preferences);
  if (!source) return std::nullopt;
  const ReleaseQuery query{*source, build(), assetSuffix(), assetName(),
                           [worker = worker_.get()] { return worker->isStopping(); }};
  const auto channel = preferredChannel(*services_.preferences);
  if (channel == UpdateChannel::stable) return query.checkLatestRelease();
  if (channel == UpdateChannel::preview) {
    return build().isAlpha() ? query.checkAlphaRelease() : query.checkAnyPreviewRelease();
  }
  // With no channel stored, alpha builds follow alpha releases and every other build the latest
  // release.
  return build().isAlpha() ? query.checkAlphaRelease() : query.checkLatestRelease();
}

void UpdateChecker::checkForUpdate(CheckCompletion completion) {
  auto mainQueue = services_.mainQueue;
  // Even an unconfigured check answers through the main queue, never inside this call.
  if (!isConfigured()) {
    DiagLog::log("更新檢查略過：此版本未設定更新來源");
    mainQueue->post([completion = std::move(completion)] { completion(std::nullopt, false); });
    return;
  }
  // Held weakly, so a checker released before the worker reaches the task does nothing and calls
  // no completion.
  std::weak_ptr<UpdateChecker> weak = weak_from_this();
  worker_->post([weak, mainQueue, completion = std::move(completion)] {
    auto self = weak.lock();
    if (!self) return;
    auto info = self->check();
    // The program is ending: the check was cut short, not failed, and nobody waits for it.
    if (self->worker_->isStopping()) return;
    if (!info) {
      DiagLog::log("更新檢查失敗（無網路或 API 不可用）");
      mainQueue->post([completion] { completion(std::nullopt, false); });
      return;
    }
    const auto& local = self->build().localDisplayVersion;
    // Newer exactly when the local version is older than the remote tag, compared number by
    // number.
    const bool newer = isOlder(local, info->version);
    DiagLog::log("更新檢查：遠端 " + info->version + " vs 本機 " + local + "（" +
                 normalize(info->version) + " vs " + normalize(local) + "）→ " +
                 (newer ? "有新版本" : "已是最新"));
    // A check that succeeded but found nothing newer answers none with true.
    if (!newer) info.reset();
    mainQueue->post([completion, info = std::move(info)] { completion(info, true); });
  });
}

}  // namespace orvessa

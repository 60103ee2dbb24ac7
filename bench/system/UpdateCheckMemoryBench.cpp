// Peak resident memory of the update check that runs at every start, against a release service
// that answers the API with endless JSON (and its web page with an endless page), next to the
// same check against an ordinary answer in the same run. Target: the process's peak stays
// <= 64 MB, and the endless answer costs at most 4 MB more than the ordinary one (the 1 MiB cap,
// held in a string that grows by doubling, and the copy made while it grows).
//
// Also: anonymous memory while the signature of a 256 MiB asset is checked, which maps the file
// instead of reading it (target: under 16 MB over the baseline; reading it cost the asset's size).

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "control/PreferenceKeys.h"
#include "runtime/ManualScheduler.h"
#include "support/MemoryPreferenceStore.h"
#include "support/ReleaseServer.h"
#include "support/TempDir.h"
#include "system/ReleaseSignature.h"
#include "system/UpdateChecker.h"

using namespace orvessa;
using namespace orvessa::test;

namespace {

// A line of /proc/self/status in kB ("VmHWM", "VmRSS", "RssAnon").
long statusKilobytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts a new peak: VmHWM becomes the current resident size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double checkPeakMB(ReleaseServer& server, const std::shared_ptr<MemoryPreferenceStore>& preferences,
                   double& seconds) {
  ManualScheduler scheduler;
  auto checker = UpdateChecker::create({
      .mainQueue = scheduler.makeQueue("main"),
      .preferences = preferences,
      .processes = nullptr,
      .build = {.applicationID = "org.orvessa.Student", .localDisplayVersion = "1.0.0"},
      .installation = {},
      .openURL = nullptr,
  });
  resetPeak();
  const auto started = std::chrono::steady_clock::now();
  checker->check();
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return statusKilobytes("VmHWM") / 1024.0;
}

}  // namespace

int main() {
  ReleaseServer server;
  auto preferences = std::make_shared<MemoryPreferenceStore>();
  preferences->writeText(PreferenceKeys::updateRepository, "o/n");
  preferences->writeText(PreferenceKeys::updateAPIHost, server.base());
  preferences->writeText(PreferenceKeys::updateWebHost, server.base());

  server.json("/repos/o/n/releases/latest", {{"tag_name", "v2.0.0"}, {"assets", nlohmann::json::array()}});
  double ordinarySeconds = 0;
  const double ordinaryMB = checkPeakMB(server, preferences, ordinarySeconds);

  const std::string block(64 * 1024, 'x');
  server.route("/repos/o/n/releases/latest",
               {{"type", "application/json"}, {"body", R"({"tag_name": "v2", "body": ")"}, {"repeat", block}});
  server.route("/o/n/releases/latest", {{"type", "text/html"}, {"body", "<html>"}, {"repeat", block}});
  double endlessSeconds = 0;
  const double endlessMB = checkPeakMB(server, preferences, endlessSeconds);

  std::printf("update check, ordinary answer: peak %.1f MB (%.2f s)\n", ordinaryMB, ordinarySeconds);
  std::printf("update check, endless JSON and endless page: peak %.1f MB (%.2f s), %.1f MB over "
              "the ordinary answer (targets: peak <= 64, over <= 4)\n",
              endlessMB, endlessSeconds, endlessMB - ordinaryMB);

  // The signature check of a large asset: a valid key and a well-formed signature that does not
  // hold, so the whole file is read, as for a real one.
  TempDir folder;
  const auto asset = folder / "asset";
  {
    std::ofstream out(asset, std::ios::binary);
    const std::string megabyte(1 << 20, 'a');
    for (int i = 0; i < 256; ++i) out << megabyte;
  }
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY_keygen_init(context.get());
  EVP_PKEY_keygen(context.get(), &key);
  unsigned char raw[32];
  std::size_t rawSize = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &rawSize);
  EVP_PKEY_free(key);
  std::string publicKey(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(publicKey.data()), raw, 32);
  const unsigned char zeros[64] = {};
  std::string signature(88, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(signature.data()), zeros, 64);

  const long anonBefore = statusKilobytes("RssAnon");
  std::atomic<bool> verifying{true};
  std::atomic<long> anonPeak{anonBefore};
  std::thread sampler([&] {
    while (verifying) {
      anonPeak = std::max(anonPeak.load(), statusKilobytes("RssAnon"));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = ReleaseSignature::verify(asset, publicKey + "\n" + signature + "\n", publicKey);
  const double verifySeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  verifying = false;
  sampler.join();
  std::printf("signature check of a 256 MiB asset (%s, %.2f s): anonymous memory +%.1f MB "
              "(target < 16; reading the file would cost 256)\n",
              outcome ? "refused, as it should" : "ACCEPTED", verifySeconds,
              (anonPeak - anonBefore) / 1024.0);

  const bool met = endlessMB <= 64 && endlessMB - ordinaryMB <= 4 && outcome &&
                   (anonPeak - anonBefore) / 1024.0 < 16;
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}

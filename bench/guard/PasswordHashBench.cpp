// One administrator-password check (PasswordHasher::verify at 210000 iterations) against
// OpenSSL's own PKCS5_PBKDF2_HMAC called directly with the same password, salt and count, in
// the same run. Rounds alternate between the two so both see the same machine load; the
// figure is the median thread CPU time (wall time is printed too, but other work on a shared
// machine makes it noisy). Target: verify / PBKDF2 at most 1.1.

#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "guard/HexText.h"
#include "guard/PasswordHasher.h"

namespace {

constexpr int rounds = 9;
const std::string password = "correct horse";
const std::string storedHash =
    "pbkdf2-sha256$210000$000102030405060708090a0b0c0d0e0f$"
    "83195ff91afd0b9b4760d781cbab554d08bb6ca808d825235c20c8e94adb5c68";

struct Sample {
  double cpuMillis;
  double wallMillis;
};

double threadCpuMillis() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

template <typename Work>
Sample measure(Work work) {
  const double cpuStart = threadCpuMillis();
  const auto wallStart = std::chrono::steady_clock::now();
  work();
  const auto wall = std::chrono::steady_clock::now() - wallStart;
  return {threadCpuMillis() - cpuStart, std::chrono::duration<double, std::milli>(wall).count()};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const auto salt = orvessa::HexText::decode("000102030405060708090a0b0c0d0e0f");
  const auto expectedKey = orvessa::HexText::decode(storedHash.substr(storedHash.rfind('$') + 1));
  bool allCorrect = true;

  std::vector<double> baselineCpu, baselineWall, verifyCpu, verifyWall;
  for (int round = 0; round < rounds; ++round) {
    const auto runBaseline = [&] {
      return measure([&] {
        std::vector<unsigned char> key(32);
        const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                         salt.data(), static_cast<int>(salt.size()), 210000,
                                         EVP_sha256(), static_cast<int>(key.size()), key.data());
        allCorrect = allCorrect && ok == 1 && key == expectedKey;
      });
    };
    const auto runVerify = [&] {
      return measure(
          [&] { allCorrect = allCorrect && orvessa::PasswordHasher::verify(password, storedHash); });
    };
    // Which goes first alternates, so neither always meets a warmer or a busier machine.
    Sample baseline, checked;
    if (round % 2 == 0) {
      baseline = runBaseline();
      checked = runVerify();
    } else {
      checked = runVerify();
      baseline = runBaseline();
    }
    baselineCpu.push_back(baseline.cpuMillis);
    baselineWall.push_back(baseline.wallMillis);
    verifyCpu.push_back(checked.cpuMillis);
    verifyWall.push_back(checked.wallMillis);
  }

  const double ratio = median(verifyCpu) / median(baselineCpu);
  std::printf("rounds: %d, 210000 iterations each\n", rounds);
  std::printf("PKCS5_PBKDF2_HMAC, median: %.1f ms CPU, %.1f ms wall\n", median(baselineCpu),
              median(baselineWall));
  std::printf("PasswordHasher::verify, median: %.1f ms CPU, %.1f ms wall\n", median(verifyCpu),
              median(verifyWall));
  std::printf("ratio (verify / PBKDF2, CPU): %.3f (target <= 1.1); wall ratio %.3f\n", ratio,
              median(verifyWall) / median(baselineWall));
  std::printf("every result correct: %s\n", allCorrect ? "yes" : "NO");
  const bool met = ratio <= 1.1 && allCorrect;
  std::printf("%s\n", met ? "target met" : "TARGET MISSED");
  return met ? 0 : 1;
}

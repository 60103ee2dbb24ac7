/*
 * Checks how PinSearchEstimate turns a PIN into an expected brute-force time. The key space is the
 * alphabet size raised to the number of characters. The expected seconds are half the key space
 * divided by the guesses allowed per second. durationText rounds those seconds into wording, and
 * summary builds the advice text around them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "control/PinSearchEstimate.h"

using orvessa::PinSearchEstimate;

namespace {

TEST(PinSearchEstimateTest, HalfTheKeySpaceOverTheGuessesAllowed) {
  struct Case {
    const char* pin;
    double keySpace;
    const char* atTenGuessesPerSecond;
  };
  // The alphabet grows with the kinds of character present: 10 for digits, 26 for lowercase, 36
  // for both, 62 with uppercase, and 33 more for a symbol. So "a1-" gives 69^3 = 328,509; divided
  // by 20 that is 16,425 s, about 4.6 hours, shown as 約 5 小時.
  const Case cases[] = {
      {"2468", 1e4, "約 8 分鐘"},                       // 5,000 s
      {"246813", 1e6, "約 14 小時"},                    // 50,000 s
      {"abcd", 456976, "約 6 小時"},                    // 26^4 / 20 s
      {"aB3d", 62.0 * 62 * 62 * 62, "約 9 天"},         // digits and both cases
      {"a1-", 69.0 * 69 * 69, "約 5 小時"},             // a symbol adds 33
      {"教室12", 43.0 * 43 * 43 * 43, "約 47 小時"},       // characters, not bytes
      {"correct8", 36e0 * 36 * 36 * 36 * 36 * 36 * 36 * 36, "約 4470 年"},
      {"Correct-Horse-42", std::pow(95.0, 16), "超過一百萬年"},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.pin);
    EXPECT_DOUBLE_EQ(PinSearchEstimate::keySpace(testCase.pin), testCase.keySpace);
    // At 10 guesses per second the expected time is the key space over 20, since on average half
    // the space is searched.
    EXPECT_DOUBLE_EQ(PinSearchEstimate::expectedSeconds(testCase.pin, 10), testCase.keySpace / 20);
    EXPECT_EQ(PinSearchEstimate::durationText(PinSearchEstimate::expectedSeconds(testCase.pin, 10)),
              testCase.atTenGuessesPerSecond);
  }
}

TEST(PinSearchEstimateTest, TheSummaryWarnsOfAShortPINAndAlwaysAdvisesEightCharacters) {
  const auto shortPIN = PinSearchEstimate::summary("2468", 10);
  EXPECT_NE(shortPIN.find("每秒至多 10 次"), std::string::npos) << shortPIN;
  EXPECT_NE(shortPIN.find("約 8 分鐘"), std::string::npos) << shortPIN;
  EXPECT_NE(shortPIN.find("⚠️ 建議使用 8 個字元以上的 PIN"), std::string::npos) << shortPIN;
  const auto longPIN = PinSearchEstimate::summary("correct8", 10);
  EXPECT_EQ(longPIN.find("⚠️"), std::string::npos) << longPIN;
  EXPECT_NE(longPIN.find("建議使用 8 個字元以上的 PIN"), std::string::npos);
  // An empty PIN gives a summary that begins with the not-set message; rfind at position 0 works
  // as a prefix test.
  EXPECT_EQ(PinSearchEstimate::summary("", 10).rfind("尚未設定教室 PIN。", 0), 0u);
}

}  // namespace

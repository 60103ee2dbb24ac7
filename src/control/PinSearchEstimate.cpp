/*
 * Turns a PIN and a failure rate into a text estimate of online guessing time. length counts UTF-8
 * code points, and keySpace raises the size of the character classes used to that length.
 * expectedSeconds halves the key space and divides by the rate, durationText picks a unit, and
 * summary joins the estimate with the advice of ClassroomAuth::minimumStrongPINLength.
 */
#include "control/PinSearchEstimate.h"

#include <cmath>
#include <cstdio>

#include "control/ClassroomAuth.h"

namespace orvessa {
namespace {

std::string rounded(double value) {
  char buffer[32];
  // "%.0f" prints no decimals, so 42.3 minutes becomes "42".
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  return buffer;
}

std::string rateText(double guessesPerSecond) {
  char buffer[32];
  // "%g" drops trailing zeros: 5 prints "5" and 0.5 prints "0.5".
  std::snprintf(buffer, sizeof buffer, "%g", guessesPerSecond);
  return buffer;
}

}  // namespace

std::size_t PinSearchEstimate::length(std::string_view pin) {
  std::size_t characters = 0;
  for (const char byte : pin) {
    // Continuation bytes have the top bits 10, so only lead bytes are counted: "é1" (C3 A9 31)
    // gives 2.
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++characters;
  }
  return characters;
}

double PinSearchEstimate::keySpace(std::string_view pin) {
  bool digit = false, lower = false, upper = false, other = false;
  for (const char byte : pin) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else {
      // Every byte of a multi-byte character also lands here, so any non-ASCII character adds the
      // 33.
      other = true;
    }
  }
  // Example: "ab12" uses digits and lower case, so the alphabet is 36 and the key space is 36^4 =
  // 1,679,616.
  const double alphabet = (digit ? 10 : 0) + (lower ? 26 : 0) + (upper ? 26 : 0) + (other ? 33 : 0);
  // Only an empty PIN sets no class; its key space is 0.
  if (alphabet == 0) return 0;
  return std::pow(alphabet, static_cast<double>(length(pin)));
}

double PinSearchEstimate::expectedSeconds(std::string_view pin, double guessesPerSecond) {
  // No rate means no guess ever gets through, and infinity falls into durationText's top band.
  if (guessesPerSecond <= 0) return INFINITY;
  // At 5 per second, "ab12" gives 1,679,616 / 2 / 5 = 167,961.6 seconds, about 2 days.
  return keySpace(pin) / 2 / guessesPerSecond;
}

std::string PinSearchEstimate::durationText(double seconds) {
  constexpr double minute = 60, hour = 3600, day = 86400, year = 365.25 * day;
  // The negated test also sends NaN and infinity to the top band.
  if (!(seconds < 1e6 * year)) return "超過一百萬年";
  if (seconds < 1) return "不到 1 秒";
  // Each unit starts at twice its size, so 90 seconds stays in seconds and 180 seconds shows 3
  // minutes.
  if (seconds < 2 * minute) return "約 " + rounded(seconds) + " 秒";
  if (seconds < 2 * hour) return "約 " + rounded(seconds / minute) + " 分鐘";
  if (seconds < 2 * day) return "約 " + rounded(seconds / hour) + " 小時";
  if (seconds < 2 * year) return "約 " + rounded(seconds / day) + " 天";
  return "約 " + rounded(seconds / year) + " 年";
}

std::string PinSearchEstimate::summary(std::string_view pin, double guessesPerSecond) {
  const std::string advice = "建議使用 " + std::to_string(ClassroomAuth::minimumStrongPINLength) +
                             " 個字元以上的 PIN（字母與數字混合更佳）。";
  // Without a PIN there is nothing to estimate, only the advice.
  if (pin.empty()) return "尚未設定教室 PIN。" + advice;
  std::string text = "本機限制 PIN 驗證失敗全網每秒至多 " + rateText(guessesPerSecond) +
                     " 次：線上逐一猜測目前的 PIN 平均" +
                     durationText(expectedSeconds(pin, guessesPerSecond)) + "。";
  // The warning is based on characters, not bytes.
  if (length(pin) < ClassroomAuth::minimumStrongPINLength) text += "⚠️ ";
  return text + advice;
}

}  // namespace orvessa

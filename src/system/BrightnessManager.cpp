/*
 * Sets the backlight through the backend passed in, after clamping the level. Each change is
 * written to the diagnostic log as a percentage, together with the backend's status code. Without
 * a backend, `set` does nothing and `current` reports 1.0.
 */
#include "system/BrightnessManager.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "control/DiagLog.h"

namespace orvessa {

BrightnessManager::BrightnessManager(std::unique_ptr<BrightnessBackend> backend)
    : backend_(std::move(backend)) {
  if (backend_) {
    DiagLog::log("亮度控制已就緒（" + backend_->name() + "）");
  } else {
    DiagLog::log("亮度控制不可用（backlight 裝置載入失敗）");
  }
}

void BrightnessManager::set(float level) {
  // Infinities and NaN are rejected before clamping; otherwise +inf would be clamped to full
  // brightness.
  if (!backend_ || !std::isfinite(level)) return;
  // 0.0 or a negative level becomes 0.02, and the log then shows 2%.
  if (level <= minimumLevel) level = minimumLevel;
  if (level > maximumLevel) level = maximumLevel;
  const int status = backend_->setLevel(level);
  DiagLog::log("亮度調整為 " + std::to_string(percent(level)) + "%（result=" +
               std::to_string(status) + "）");
}

long long BrightnessManager::percent(float level) {
  // Shortest round-trip form in scientific notation: "-d.ddde±x" with its significant digits.
  char text[32];
  // 0.7f is written as "7e-01", 0.53f as "5.3e-01" and 1.0f as "1e+00".
  const auto written = std::to_chars(text, text + sizeof text, level, std::chars_format::scientific);
  const std::string_view form(text, written.ptr - text);
  const bool negative = form.starts_with('-');
  const std::size_t exponentAt = form.find('e');
  std::string digits;
  for (char c : form.substr(negative ? 1 : 0, exponentAt - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  const auto exponentText = form.substr(exponentAt + 1);
  std::from_chars(exponentText.data() + (exponentText.starts_with('+') ? 1 : 0),
                  exponentText.data() + exponentText.size(), exponent);
  // The value is 0.digits × 10^(exponent + 1); the percentage moves the point two places more.
  const int pointAfter = exponent + 3;
  // Levels below 0.01 put the decimal point before every digit, and their percentage is 0.
  if (pointAfter <= 0) return 0;
  long long whole = 0;
  // "5.3e-01" gives digits "53" and `pointAfter` 2, so the result is 53. "1e+00" gives digits "1"
  // and `pointAfter` 3; missing digits count as 0, so the result is 100.
  for (int i = 0; i < pointAfter; ++i) {
    const int digit = i < static_cast<int>(digits.size()) ? digits[i] - '0' : 0;
    whole = whole * 10 + digit;
  }
  return negative ? -whole : whole;
}

float BrightnessManager::current() {
  if (!backend_) return 1.0f;
  // An unreadable level counts as full brightness.
  return backend_->currentLevel().value_or(1.0f);
}

}  // namespace orvessa

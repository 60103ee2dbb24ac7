#pragma once

#include <cstdint>
#include <string>

#include "control/DecimalText.h"

namespace orvessa {

// How the teacher tool writes numbers in its messages.

// `value` with exactly `digits` decimals, "." as the decimal point: seconds, rates and sizes.
inline std::string decimalText(double value, int digits) {
  return DecimalText::fixed(value, digits);
}

// `value` with at most `digits` decimals, none of them trailing zeros: "25", "29.97".
inline std::string shortDecimalText(double value, int digits) {
  std::string text = decimalText(value, digits);
  if (text.find('.') == std::string::npos) return text;
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

// "1 keyframe", "2 keyframes": a count with its noun.
inline std::string countText(std::uint64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace orvessa

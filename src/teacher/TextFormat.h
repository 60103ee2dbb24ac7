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

// "1 keyframe", "2 keyframes": a count with its noun.
inline std::string countText(std::uint64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace orvessa

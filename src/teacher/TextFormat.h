#pragma once

#include <cstdio>
#include <string>

namespace orvessa {

// `value` with exactly `digits` decimals, "." as the decimal point: how the tool writes
// seconds, rates and sizes.
inline std::string decimalText(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

}  // namespace orvessa

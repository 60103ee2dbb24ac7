#include "control/DecimalText.h"

#include <charconv>

namespace orvessa {

std::string DecimalText::fixed(double value, int digits) {
  // Wide enough for any double written out in full with its decimals.
  char text[400];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
  if (written.ec != std::errc()) return "nan";
  return std::string(text, written.ptr);
}

}  // namespace orvessa

#pragma once

#include <string>

namespace orvessa {

// Numbers as they go to a peer, a file or a log: "." as the decimal point whatever the process
// locale says. printf's "%f" follows the locale, and the windowed program sets one, so a German
// desktop would otherwise send the teacher "0,71". Any thread.
struct DecimalText {
  // `value` rounded to exactly `digits` decimals.
  static std::string fixed(double value, int digits);

  DecimalText() = delete;
};

}  // namespace orvessa

#pragma once

#include <string>
#include <string_view>

namespace orvessa {

// How long someone on the network would need to find the classroom PIN by trying PINs against
// a student, at the rate the student's authentication-failure throttle lets failures through:
// half the key space (the expected number of tries) over the guesses allowed per second. The
// key space counts, for each character of the PIN, the characters of the classes the PIN uses:
// 10 digits, 26 lower-case and 26 upper-case letters, and 33 for anything else. That is what a
// guesser who knows the PIN's length and kinds of characters must try; it is no estimate of an
// offline search, which a recorded handshake allows at a computer's full speed. Any thread.
struct PinSearchEstimate {
  // Characters of the PIN (UTF-8 code points); none counts as zero.
  static std::size_t length(std::string_view pin);
  static double keySpace(std::string_view pin);
  static double expectedSeconds(std::string_view pin, double guessesPerSecond);
  // "約 8 分鐘", "約 14 小時", "超過一百萬年".
  static std::string durationText(double seconds);
  // The security tab's lines: the estimate for `pin` (or none set) and the advice of a PIN of
  // at least `ClassroomAuth::minimumStrongPINLength` characters.
  static std::string summary(std::string_view pin, double guessesPerSecond);

  PinSearchEstimate() = delete;
};

}  // namespace orvessa

/*
 * Maps a StreamTier to its label and raw number, and back again from a number or from loosely
 * written text.
 */
#include "control/StreamTier.h"

#include <string>

#include "control/TextTrimming.h"

namespace orvessa {

std::string_view label(StreamTier tier) {
  // There are only two enumerators, so anything that is not primary is secondary.
  return tier == StreamTier::primary ? "primary" : "secondary";
}

std::uint8_t rawValue(StreamTier tier) { return static_cast<std::uint8_t>(tier); }

std::optional<StreamTier> streamTierFromRawValue(std::int64_t value) {
  // Other numbers, such as 2 or -1, give none rather than a cast value.
  if (value == 0) return StreamTier::primary;
  if (value == 1) return StreamTier::secondary;
  return std::nullopt;
}

std::optional<StreamTier> streamTierFromFlexibleString(std::string_view text) {
  // The text is trimmed before it is lower-cased, so " Primary\n" matches "primary".
  const auto word =
      TextTrimming::asciiLowercased(TextTrimming::trimmedWhitespaceAndNewlines(text));
  if (word == "0" || word == "primary") return StreamTier::primary;
  if (word == "1" || word == "secondary") return StreamTier::secondary;
  return std::nullopt;
}

}  // namespace orvessa

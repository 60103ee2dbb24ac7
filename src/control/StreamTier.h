#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvessa {

// The two qualities a relay can forward: the teacher's main stream and the lower one that a
// congested downstream is moved to. Written in JSON as the number.
enum class StreamTier : std::uint8_t { primary = 0, secondary = 1 };

// "primary" or "secondary".
std::string_view label(StreamTier tier);
std::uint8_t rawValue(StreamTier tier);
// 0 and 1 only.
std::optional<StreamTier> streamTierFromRawValue(std::int64_t value);
// "0"/"primary" and "1"/"secondary", with blanks, line breaks and capitals forgiven.
std::optional<StreamTier> streamTierFromFlexibleString(std::string_view text);

}  // namespace orvessa

/*
 * Formats a display's title, writes the display as one JSON object and reads it back strictly. A
 * hash mixes every field, so descriptors that compare equal also hash equal. decodeJSON checks
 * each member's JSON type and integer range before it builds the descriptor.
 */
#include "packets/DisplayDescriptor.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace orvessa {

std::string DisplayDescriptor::displayTitle() const {
  // A primary display named "Left" at 1920×1080 gives "Left [1920x1080] (主螢幕)".
  std::string title =
      name + " [" + std::to_string(width) + "x" + std::to_string(height) + "]";
  if (isPrimary) title += " (主螢幕)";
  return title;
}

std::string DisplayDescriptor::encodeJSON() const {
  const nlohmann::json object = {
      {"id", id},         {"index", index},         {"name", name},
      {"width", width},   {"height", height},       {"isPrimary", isPrimary},
      {"scaleFactor", scaleFactor},
  };
  // A name that is not valid UTF-8 is written with replacement characters instead of throwing.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Reads an integer member that must fit `T`; a fraction, a string or an out-of-range number does
// not decode.
template <typename T>
std::optional<T> integerMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Non-negative integers parsed from text are held as unsigned, so they take this branch.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    // For the uint32 id, 4294967296 exceeds the maximum and decodes to none.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(value);
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    // A negative value for an unsigned T fails here, since that T's minimum is 0: an id of -1 is
    // rejected.
    if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
    // Only non-negative values are compared with the maximum, and in unsigned form, so the test
    // holds whether T is signed or not.
    if (value >= 0 &&
        static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(value);
  }
  // Floating values fail both integer tests, so a width of 1920.0 or 1.5 decodes to none, as do
  // strings, booleans and null.
  return std::nullopt;
}

}  // namespace

std::optional<DisplayDescriptor> DisplayDescriptor::decodeJSON(std::string_view text) {
  // Parsing without exceptions turns malformed text into a discarded value, which fails the object
  // test.
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;

  const auto id = integerMember<std::uint32_t>(object, "id");
  const auto index = integerMember<std::int64_t>(object, "index");
  const auto width = integerMember<std::int64_t>(object, "width");
  const auto height = integerMember<std::int64_t>(object, "height");
  const auto name = object.find("name");
  const auto isPrimary = object.find("isPrimary");
  const auto scaleFactor = object.find("scaleFactor");
  // All members are looked up first; a missing or mistyped one rejects the whole descriptor.
  if (!id || !index || !width || !height) return std::nullopt;
  if (name == object.end() || !name->is_string()) return std::nullopt;
  if (isPrimary == object.end() || !isPrimary->is_boolean()) return std::nullopt;
  // Any JSON number is taken, so an integer scale such as 2 is accepted too.
  if (scaleFactor == object.end() || !scaleFactor->is_number()) return std::nullopt;

  return DisplayDescriptor{*id,
                           *index,
                           name->get<std::string>(),
                           *width,
                           *height,
                           isPrimary->get<bool>(),
                           scaleFactor->get<double>()};
}

}  // namespace orvessa

std::size_t std::hash<orvessa::DisplayDescriptor>::operator()(
    const orvessa::DisplayDescriptor& display) const noexcept {
  std::size_t seed = 0;
  const auto combine = [&seed](std::size_t value) {
    // Each step folds the running seed into the new value with shifts and a constant, so the order
    // in which fields are combined changes the result.
    seed ^= value + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
  };
  // Every field that operator== compares is mixed in, so descriptors that compare equal give the
  // same hash.
  combine(std::hash<std::uint32_t>{}(display.id));
  combine(std::hash<std::int64_t>{}(display.index));
  combine(std::hash<std::string>{}(display.name));
  combine(std::hash<std::int64_t>{}(display.width));
  combine(std::hash<std::int64_t>{}(display.height));
  combine(std::hash<bool>{}(display.isPrimary));
  combine(std::hash<double>{}(display.scaleFactor));
  return seed;
}

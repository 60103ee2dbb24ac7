#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvessa {

// One of the teacher's displays as it is described in JSON: identity, place in the list, name,
// size, primary flag and scale.
struct DisplayDescriptor {
  std::uint32_t id = 0;
  std::int64_t index = 0;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool isPrimary = false;
  double scaleFactor = 1;

  bool operator==(const DisplayDescriptor&) const = default;

  // "{name} [{width}x{height}]", with " (主螢幕)" added for the primary display.
  std::string displayTitle() const;

  // One object with exactly the keys "id", "index", "name", "width", "height", "isPrimary" and
  // "scaleFactor".
  std::string encodeJSON() const;
  // Every key is required and must hold a value of its type; anything else decodes to nothing.
  static std::optional<DisplayDescriptor> decodeJSON(std::string_view text);
};

}  // namespace orvessa

template <>
struct std::hash<orvessa::DisplayDescriptor> {
  std::size_t operator()(const orvessa::DisplayDescriptor& display) const noexcept;
};

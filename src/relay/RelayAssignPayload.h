#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "relay/RelayDownstreamTarget.h"

namespace orvessa {

// The teacher's assignment of students to a relay (the payload of relayAssign). Read only as
// JSON: there is no bare-word form.
struct RelayAssignPayload {
  std::string relayID;
  std::int64_t relaySlot = 0;
  std::vector<RelayDownstreamTarget> targets;
  // Drop outbound downstream links that are not among `targets`.
  bool replaceExisting = false;

  nlohmann::json toJSON() const;
  // One malformed target makes the whole assignment unreadable.
  static std::optional<RelayAssignPayload> fromJSON(const nlohmann::json& value);
  static std::optional<RelayAssignPayload> fromJSONText(std::string_view text);

  bool operator==(const RelayAssignPayload&) const = default;
};

}  // namespace orvessa

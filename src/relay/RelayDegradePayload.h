#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "control/StreamTier.h"

namespace orvessa {

// The teacher's request to switch stream tier (the payload of relayDegrade).
struct RelayDegradePayload {
  StreamTier targetTier = StreamTier::primary;
  // Only this downstream; absent means every downstream and the relay's default tier.
  std::optional<std::string> targetPeerID;
  // Free text, shown but never interpreted.
  std::optional<std::string> reason;

  nlohmann::json toJSON() const;
  static std::optional<RelayDegradePayload> fromJSON(const nlohmann::json& value);
  static std::optional<RelayDegradePayload> fromJSONText(std::string_view text);

  // The lenient reader: the JSON object, or a bare tier word ("secondary", "1", ...) meaning
  // that tier for every downstream. None for an absent or blank payload and for anything else.
  static std::optional<RelayDegradePayload> decode(const std::optional<std::string>& payload);

  bool operator==(const RelayDegradePayload&) const = default;
};

}  // namespace orvessa

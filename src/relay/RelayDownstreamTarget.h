#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvessa {

// One student a relay is told to serve (an element of RelayAssignPayload.targets).
struct RelayDownstreamTarget {
  std::string peerID;
  std::string peerName;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;

  nlohmann::json toJSON() const;
  static std::optional<RelayDownstreamTarget> fromJSON(const nlohmann::json& value);

  bool operator==(const RelayDownstreamTarget&) const = default;
};

}  // namespace orvessa

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvessa {

// The relay engine's counters as handed to its owner (RelayEngine's TelemetrySnapshot); kept in
// process, but JSON-encodable with the field names as keys for logs and tools.
struct RelayTelemetrySnapshot {
  std::string relayID;
  std::string relayName;
  bool upstreamConnected = false;
  std::int64_t downstreamCount = 0;
  std::uint64_t videoFramesForwarded = 0;
  std::uint64_t audioPacketsForwarded = 0;
  std::uint64_t controlMessagesForwarded = 0;
  std::uint64_t cachedIDRsServed = 0;
  std::uint64_t congestedEvents = 0;

  nlohmann::json toJSON() const;

  bool operator==(const RelayTelemetrySnapshot&) const = default;
};

}  // namespace orvessa

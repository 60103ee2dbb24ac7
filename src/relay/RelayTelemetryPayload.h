#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvessa {

// A relay's periodic report to its upstream (the payload of relayTelemetry).
struct RelayTelemetryPayload {
  std::string relayID;
  std::optional<std::int64_t> relaySlot;
  bool upstreamConnected = false;
  // Downstream students that completed the handshake.
  std::int64_t downstreamCount = 0;
  std::uint64_t forwardedVideoFrames = 0;
  std::uint64_t forwardedAudioPackets = 0;
  // Control message copies passed on in either direction.
  std::uint64_t controlMessagesForwarded = 0;
  // Always 0 here: a slow downstream drops on its own link, which the relay does not count.
  std::uint64_t droppedVideoFrames = 0;
  std::uint64_t cachedIDRsServed = 0;
  std::uint64_t congestedEvents = 0;
  // Wall-clock milliseconds since 1970-01-01 UTC when the report was made.
  std::uint64_t timestampMs = 0;

  nlohmann::json toJSON() const;
  static std::optional<RelayTelemetryPayload> fromJSON(const nlohmann::json& value);
  static std::optional<RelayTelemetryPayload> fromJSONText(std::string_view text);

  bool operator==(const RelayTelemetryPayload&) const = default;
};

}  // namespace orvessa

/*
 * Writes all nine snapshot fields as one JSON object, each under its own field name; the struct
 * declares no reader, so the encoding goes one way only.
 */
#include "relay/RelayTelemetrySnapshot.h"

#include <nlohmann/json.hpp>

namespace orvessa {

nlohmann::json RelayTelemetrySnapshot::toJSON() const {
  return {
      {"relayID", relayID},
      {"relayName", relayName},
      {"upstreamConnected", upstreamConnected},
      {"downstreamCount", downstreamCount},
      {"videoFramesForwarded", videoFramesForwarded},
      {"audioPacketsForwarded", audioPacketsForwarded},
      {"controlMessagesForwarded", controlMessagesForwarded},
      {"cachedIDRsServed", cachedIDRsServed},
      {"congestedEvents", congestedEvents},
  };
}

}  // namespace orvessa

/*
 * Converts a relay's telemetry report to and from JSON. toJSON writes every counter and adds
 * relaySlot only when it is set. fromJSON requires every field but relaySlot and checks the reader
 * once, after all reads, so one missing or mistyped field rejects the whole report rather than
 * yielding a partly filled one.
 */
#include "relay/RelayTelemetryPayload.h"

#include "control/JSONObjectReader.h"

namespace orvessa {

nlohmann::json RelayTelemetryPayload::toJSON() const {
  nlohmann::json object = {
      {"relayID", relayID},
      {"upstreamConnected", upstreamConnected},
      {"downstreamCount", downstreamCount},
      {"forwardedVideoFrames", forwardedVideoFrames},
      {"forwardedAudioPackets", forwardedAudioPackets},
      {"controlMessagesForwarded", controlMessagesForwarded},
      {"droppedVideoFrames", droppedVideoFrames},
      {"cachedIDRsServed", cachedIDRsServed},
      {"congestedEvents", congestedEvents},
      {"timestampMs", timestampMs},
  };
  // An absent slot leaves the key out, which fromJSON reads back as an empty relaySlot.
  if (relaySlot) object["relaySlot"] = *relaySlot;
  return object;
}

std::optional<RelayTelemetryPayload> RelayTelemetryPayload::fromJSON(const nlohmann::json& value) {
  JSONObjectReader reader(value);
  RelayTelemetryPayload payload;
  payload.relayID = reader.requiredText("relayID");
  payload.relaySlot = reader.optionalInteger<std::int64_t>("relaySlot");
  payload.upstreamConnected = reader.requiredFlag("upstreamConnected");
  payload.downstreamCount = reader.requiredInteger<std::int64_t>("downstreamCount");
  payload.forwardedVideoFrames = reader.requiredInteger<std::uint64_t>("forwardedVideoFrames");
  payload.forwardedAudioPackets = reader.requiredInteger<std::uint64_t>("forwardedAudioPackets");
  payload.controlMessagesForwarded =
      reader.requiredInteger<std::uint64_t>("controlMessagesForwarded");
  payload.droppedVideoFrames = reader.requiredInteger<std::uint64_t>("droppedVideoFrames");
  payload.cachedIDRsServed = reader.requiredInteger<std::uint64_t>("cachedIDRsServed");
  payload.congestedEvents = reader.requiredInteger<std::uint64_t>("congestedEvents");
  payload.timestampMs = reader.requiredInteger<std::uint64_t>("timestampMs");
  if (!reader.ok()) return std::nullopt;
  return payload;
}

// Text is parsed and then held to exactly the rules of fromJSON.
std::optional<RelayTelemetryPayload> RelayTelemetryPayload::fromJSONText(std::string_view text) {
  return fromJSON(JSONObjectReader::parse(text));
}

}  // namespace orvessa

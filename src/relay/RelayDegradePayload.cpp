/*
 * Reads and writes a tier-switch request. toJSON writes the tier as its raw number and includes
 * only the optional fields that are set. fromJSON needs a required integer that maps to a known
 * tier. decode is the lenient reader: it also accepts a bare tier word and returns none for
 * anything else.
 */
#include "relay/RelayDegradePayload.h"

#include "control/JSONObjectReader.h"
#include "control/TextTrimming.h"

namespace orvessa {

nlohmann::json RelayDegradePayload::toJSON() const {
  nlohmann::json object = {{"targetTier", rawValue(targetTier)}};
  if (targetPeerID) object["targetPeerID"] = *targetPeerID;
  if (reason) object["reason"] = *reason;
  return object;
}

std::optional<RelayDegradePayload> RelayDegradePayload::fromJSON(const nlohmann::json& value) {
  JSONObjectReader reader(value);
  // All keys are read before ok() is checked, so a missing tier and a mistyped optional field are
  // rejected alike.
  const auto tierNumber = reader.requiredInteger<std::int64_t>("targetTier");
  RelayDegradePayload payload;
  payload.targetPeerID = reader.optionalText("targetPeerID");
  payload.reason = reader.optionalText("reason");
  // A number with no matching tier gives none here, which rejects the request even when every key
  // is well formed.
  const auto tier = streamTierFromRawValue(tierNumber);
  if (!reader.ok() || !tier) return std::nullopt;
  payload.targetTier = *tier;
  return payload;
}

std::optional<RelayDegradePayload> RelayDegradePayload::fromJSONText(std::string_view text) {
  return fromJSON(JSONObjectReader::parse(text));
}

std::optional<RelayDegradePayload> RelayDegradePayload::decode(
    const std::optional<std::string>& payload) {
  if (!payload) return std::nullopt;
  const auto trimmed = TextTrimming::trimmedWhitespaceAndNewlines(*payload);
  if (trimmed.empty()) return std::nullopt;
  // JSON is tried first; only text that is not a readable object goes to the word reader. For
  // example, "  secondary \n" trims to "secondary", fails as JSON, and becomes that tier for every
  // downstream.
  if (auto decoded = fromJSONText(trimmed)) return decoded;
  const auto tier = streamTierFromFlexibleString(trimmed);
  if (!tier) return std::nullopt;
  RelayDegradePayload bare;
  bare.targetTier = *tier;
  return bare;
}

}  // namespace orvessa

/*
 * Converts a relay assignment to and from JSON: the relay's ID and slot, the replace flag, and the
 * list of targets, each target written and read by RelayDownstreamTarget. Reading goes through a
 * JSONObjectReader, which checks every required key before ok() decides whether the object is
 * usable.
 */
#include "relay/RelayAssignPayload.h"

#include "control/JSONObjectReader.h"

namespace orvessa {

nlohmann::json RelayAssignPayload::toJSON() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& target : targets) list.push_back(target.toJSON());
  return {
      {"relayID", relayID},
      {"relaySlot", relaySlot},
      {"targets", std::move(list)},
      {"replaceExisting", replaceExisting},
  };
}

std::optional<RelayAssignPayload> RelayAssignPayload::fromJSON(const nlohmann::json& value) {
  JSONObjectReader reader(value);
  RelayAssignPayload payload;
  payload.relayID = reader.requiredText("relayID");
  payload.relaySlot = reader.requiredInteger<std::int64_t>("relaySlot");
  payload.replaceExisting = reader.requiredFlag("replaceExisting");
  const auto* list = reader.requiredArray("targets");
  // The targets pointer is used only after ok() confirms that every required key, the array
  // included, was read with the right type.
  if (!reader.ok()) return std::nullopt;
  payload.targets.reserve(list->size());
  for (const auto& element : *list) {
    auto target = RelayDownstreamTarget::fromJSON(element);
    // One unreadable element rejects the whole assignment rather than keeping part of the list. An
    // empty array is valid and gives an assignment with no targets.
    if (!target) return std::nullopt;
    payload.targets.push_back(std::move(*target));
  }
  return payload;
}

std::optional<RelayAssignPayload> RelayAssignPayload::fromJSONText(std::string_view text) {
  return fromJSON(JSONObjectReader::parse(text));
}

}  // namespace orvessa

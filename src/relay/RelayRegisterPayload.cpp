/*
 * Converts a registration payload to and from JSON. toJSON always writes role, nodeID and
 * nodeName, each optional field only when it is set, and the source list only when it is
 * non-empty. fromJSON reads every field through one JSONObjectReader and checks it only at the
 * end, so a missing or mistyped required field, or an unknown role text, rejects the whole
 * payload. The multicast list is read on its own and never does. decode adds the lenient bare-word
 * form on top.
 */
#include "relay/RelayRegisterPayload.h"

#include "control/JSONObjectReader.h"
#include "control/TextTrimming.h"

namespace orvessa {

namespace {

// The texts of the list, up to the cap; nothing when the key holds anything but an array. Only a
// newer peer writes this key, so a list it got wrong costs the addresses, never the greeting.
std::vector<std::string> multicastSourcesOf(const nlohmann::json& value) {
  std::vector<std::string> sources;
  if (!value.is_object()) return sources;
  const auto list = value.find("multicastSources");
  if (list == value.end() || !list->is_array()) return sources;
  for (const auto& entry : *list) {
    // The cap counts accepted entries only: a list of ten valid addresses keeps the first eight,
    // while skipped entries leave room for later ones.
    if (sources.size() == RelayRegisterPayload::maxMulticastSources) break;
    // No dotted address is longer than "255.255.255.255".
    if (entry.is_string() && entry.get_ref<const std::string&>().size() <= 15) {
      sources.push_back(entry.get<std::string>());
    }
  }
  return sources;
}

}  // namespace

nlohmann::json RelayRegisterPayload::toJSON() const {
  nlohmann::json object = {
      {"role", roleText(role)},
      {"nodeID", nodeID},
      {"nodeName", nodeName},
  };
  if (listenPort) object["listenPort"] = *listenPort;
  if (relaySlot) object["relaySlot"] = *relaySlot;
  if (supportsDualDisplay) object["supportsDualDisplay"] = *supportsDualDisplay;
  if (!multicastSources.empty()) object["multicastSources"] = multicastSources;
  return object;
}

std::optional<RelayRegisterPayload> RelayRegisterPayload::fromJSON(const nlohmann::json& value) {
  JSONObjectReader reader(value);
  const auto roleValue = reader.requiredText("role");
  RelayRegisterPayload payload;
  payload.nodeID = reader.requiredText("nodeID");
  payload.nodeName = reader.requiredText("nodeName");
  payload.listenPort = reader.optionalInteger<std::uint16_t>("listenPort");
  payload.relaySlot = reader.optionalInteger<std::int64_t>("relaySlot");
  payload.supportsDualDisplay = reader.optionalFlag("supportsDualDisplay");
  payload.multicastSources = multicastSourcesOf(value);
  const auto parsedRole = peerNodeRoleFromText(roleValue);
  // The role is set last, once both the reader and the role text have passed; until then the
  // payload keeps its default role.
  if (!reader.ok() || !parsedRole) return std::nullopt;
  payload.role = *parsedRole;
  return payload;
}

std::optional<RelayRegisterPayload> RelayRegisterPayload::fromJSONText(std::string_view text) {
  return fromJSON(JSONObjectReader::parse(text));
}

std::optional<RelayRegisterPayload> RelayRegisterPayload::decode(
    const std::optional<std::string>& payload, std::string_view fallbackSenderID,
    std::string_view fallbackSenderName) {
  if (!payload) return std::nullopt;
  const auto trimmed = TextTrimming::trimmedWhitespaceAndNewlines(*payload);
  if (trimmed.empty()) return std::nullopt;
  // The JSON form wins; trimmed text that is not a valid object is tried as a role word.
  if (auto decoded = fromJSONText(trimmed)) return decoded;
  const auto role = peerNodeRoleFromWord(trimmed);
  if (!role) return std::nullopt;
  RelayRegisterPayload bare;
  bare.role = *role;
  bare.nodeID = std::string(fallbackSenderID);
  bare.nodeName = std::string(fallbackSenderName);
  return bare;
}

}  // namespace orvessa

/*
 * Converts one assigned student to and from JSON. The ID and name are required; host and port are
 * optional and are written only when set, so an absent value stays absent after a round trip.
 */
#include "relay/RelayDownstreamTarget.h"

#include "control/JSONObjectReader.h"

namespace orvessa {

nlohmann::json RelayDownstreamTarget::toJSON() const {
  nlohmann::json object = {{"peerID", peerID}, {"peerName", peerName}};
  if (host) object["host"] = *host;
  if (port) object["port"] = *port;
  return object;
}

std::optional<RelayDownstreamTarget> RelayDownstreamTarget::fromJSON(const nlohmann::json& value) {
  JSONObjectReader reader(value);
  RelayDownstreamTarget target;
  target.peerID = reader.requiredText("peerID");
  target.peerName = reader.requiredText("peerName");
  target.host = reader.optionalText("host");
  // A present port that the reader cannot take as a 16-bit integer fails ok() and rejects the
  // target, and through it the whole assignment.
  target.port = reader.optionalInteger<std::uint16_t>("port");
  if (!reader.ok()) return std::nullopt;
  return target;
}

}  // namespace orvessa


/*
 * Builds the four relay control messages around their JSON payloads and reads back the role a
 * greeting claims. relayRegister and relayDegrade fall back to a plain word when the JSON cannot
 * be encoded, so the message still carries the role or the target tier. relayAssign and
 * relayTelemetry pass on whatever encodeJSONPayload returns. declaredRole accepts either a bare
 * role word or a registration object.
 */
#include "relay/RelayMessages.h"

#include <nlohmann/json.hpp>

#include "control/TextTrimming.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayDegradePayload.h"
#include "relay/RelayRegisterPayload.h"
#include "relay/RelayTelemetryPayload.h"

namespace orvessa {

CommandMessage RelayMessages::relayRegister(const RelayRegisterPayload& payload,
                                             std::string senderID, std::string senderName) {
  auto text = CommandMessage::encodeJSONPayload(payload.toJSON());
  if (!text) text = std::string(roleText(payload.role));
  return CommandMessage(CommandType::relayRegister, std::move(senderID), std::move(senderName),
                        std::move(text));
}

CommandMessage RelayMessages::relayAssign(const RelayAssignPayload& payload,
                                           std::string senderID, std::string senderName) {
  return CommandMessage(CommandType::relayAssign, std::move(senderID), std::move(senderName),
                        CommandMessage::encodeJSONPayload(payload.toJSON()));
}

CommandMessage RelayMessages::relayTelemetry(const RelayTelemetryPayload& payload,
                                              std::string senderID, std::string senderName) {
  return CommandMessage(CommandType::relayTelemetry, std::move(senderID), std::move(senderName),
                        CommandMessage::encodeJSONPayload(payload.toJSON()));
}

CommandMessage RelayMessages::relayDegrade(const RelayDegradePayload& payload,
                                            std::string senderID, std::string senderName) {
  auto text = CommandMessage::encodeJSONPayload(payload.toJSON());
  if (!text) text = std::string(label(payload.targetTier));
  return CommandMessage(CommandType::relayDegrade, std::move(senderID), std::move(senderName),
                        std::move(text));
}

std::optional<PeerNodeRole> RelayMessages::declaredRole(const CommandMessage& message) {
  const auto& payload = message.payload();
  if (!payload) return std::nullopt;
  const auto trimmed = TextTrimming::trimmedWhitespaceAndNewlines(*payload);
  if (trimmed.empty()) return std::nullopt;
  // The bare word is tried first. Only text that is not one is decoded as a registration, with the
  // envelope's sender ID and name as its fallback identity.
  if (const auto role = peerNodeRoleFromWord(trimmed)) return role;
  const auto registration =
      RelayRegisterPayload::decode(std::string(trimmed), message.senderID(), message.senderName());
  // Text that is neither a role word nor a valid registration object yields no role, as an empty
  // payload does.
  if (!registration) return std::nullopt;
  return registration->role;
}

}  // namespace orvessa

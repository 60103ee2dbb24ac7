// The members of CommandMessage that read and write relay payloads. They live in the relay
// library with those payloads, so the control library needs nothing from relay.

#include <nlohmann/json.hpp>

#include "control/CommandMessage.h"
#include "control/TextTrimming.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayDegradePayload.h"
#include "relay/RelayRegisterPayload.h"
#include "relay/RelayTelemetryPayload.h"

namespace orvessa {

// Builds the registration command with the payload as JSON. If the payload cannot be encoded, it
// falls back to the bare role word, which declaredRole still reads as a role; the node name and
// multicast sources are then lost.
CommandMessage CommandMessage::relayRegister(const RelayRegisterPayload& payload,
                                             std::string senderID, std::string senderName) {
  auto text = encodeJSONPayload(payload.toJSON());
  if (!text) text = std::string(roleText(payload.role));
  return CommandMessage(CommandType::relayRegister, std::move(senderID), std::move(senderName),
                        std::move(text));
}

CommandMessage CommandMessage::relayAssign(const RelayAssignPayload& payload,
                                           std::string senderID, std::string senderName) {
  // There is no bare-word fallback here, because an assignment is read only as JSON. A failed
  // encoding is passed on as it stands, so the message then carries no payload.
  return CommandMessage(CommandType::relayAssign, std::move(senderID), std::move(senderName),
                        encodeJSONPayload(payload.toJSON()));
}

CommandMessage CommandMessage::relayTelemetry(const RelayTelemetryPayload& payload,
                                              std::string senderID, std::string senderName) {
  return CommandMessage(CommandType::relayTelemetry, std::move(senderID), std::move(senderName),
                        encodeJSONPayload(payload.toJSON()));
}

CommandMessage CommandMessage::relayDegrade(const RelayDegradePayload& payload,
                                            std::string senderID, std::string senderName) {
  // If the JSON encoding fails, the tier's label is sent on its own. RelayDegradePayload::decode
  // reads a bare tier word as that tier for every downstream, so targetPeerID and reason are
  // dropped.
  auto text = encodeJSONPayload(payload.toJSON());
  if (!text) text = std::string(label(payload.targetTier));
  return CommandMessage(CommandType::relayDegrade, std::move(senderID), std::move(senderName),
                        std::move(text));
}

// Reads the sender's role from the trimmed payload. A bare role word is tried first, then a full
// registration object. An absent payload, a blank payload or one that is neither gives none.
std::optional<PeerNodeRole> CommandMessage::declaredRole() const {
  if (!payload_) return std::nullopt;
  const auto trimmed = TextTrimming::trimmedWhitespaceAndNewlines(*payload_);
  if (trimmed.empty()) return std::nullopt;
  if (const auto role = peerNodeRoleFromWord(trimmed)) return role;
  // The registration is decoded with this message's own sender ID and name passed along, so a role
  // can still be read when the JSON carries no identity of its own.
  const auto registration =
      RelayRegisterPayload::decode(std::string(trimmed), senderID_, senderName_);
  if (!registration) return std::nullopt;
  return registration->role;
}

}  // namespace orvessa

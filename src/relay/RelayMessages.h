#pragma once

#include <optional>
#include <string>

#include "control/CommandMessage.h"
#include "control/PeerNodeRole.h"
#include "relay/RelayAssignPayload.h"
#include "relay/RelayDegradePayload.h"
#include "relay/RelayRegisterPayload.h"
#include "relay/RelayTelemetryPayload.h"

namespace orvessa {

// The control messages that carry relay payloads, and the role a greeting claims (a role word,
// or the role inside a relay's registration). They read and write the relay payloads, so they
// live here with them and the message format itself knows nothing of relaying. Any thread.
struct RelayMessages {
  static CommandMessage relayRegister(const RelayRegisterPayload& payload, std::string senderID,
                                      std::string senderName);
  static CommandMessage relayAssign(const RelayAssignPayload& payload, std::string senderID,
                                    std::string senderName);
  static CommandMessage relayTelemetry(const RelayTelemetryPayload& payload,
                                       std::string senderID, std::string senderName);
  static CommandMessage relayDegrade(const RelayDegradePayload& payload, std::string senderID,
                                     std::string senderName);
  // None for an absent or blank payload and for anything else ("audio", say).
  static std::optional<PeerNodeRole> declaredRole(const CommandMessage& message);

  RelayMessages() = delete;
};

}  // namespace orvessa

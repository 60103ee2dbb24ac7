/*
 * Maps each command type to the name that travels in a message's "type" key and back, by position
 * in a name table that mirrors the enumeration's order, and marks the two commands that need a
 * classroom PIN.
 */
#include "control/CommandType.h"

namespace orvessa {
namespace {

// Indexed by the enumeration, so the two lists must keep the same order.
constexpr std::array<std::string_view, commandTypeCount> rawValues = {
    "hello",
    "helloAck",
    "lock",
    "unlock",
    "shutdown",
    "restart",
    "launchApp",
    "deleteAllFiles",
    "wipeResult",
    "setAdminPassword",
    "setBrightness",
    "streamStart",
    "streamFrame",
    "streamStop",
    "switchDisplay",
    "requestKeyframe",
    "relayRegister",
    "relayAssign",
    "relayTelemetry",
    "relayDegrade",
    "multicastProbeStart",
    "multicastProbeReport",
    "multicastProbeStop",
    "ping",
    "pong",
};

constexpr std::array<CommandType, commandTypeCount> makeAllCommandTypes() {
  std::array<CommandType, commandTypeCount> types{};
  // Casting each index from 0 to 24 gives every case in declaration order, without listing the
  // cases by hand.
  for (std::size_t i = 0; i < commandTypeCount; ++i) types[i] = static_cast<CommandType>(i);
  return types;
}

}  // namespace

const std::array<CommandType, commandTypeCount> allCommandTypes = makeAllCommandTypes();

std::string_view rawValue(CommandType type) {
  const auto index = static_cast<std::size_t>(type);
  // A value past the table, such as one cast from an unknown byte, gives an empty name instead of
  // reading past the end.
  return index < rawValues.size() ? rawValues[index] : std::string_view();
}

std::optional<CommandType> commandTypeFromRawValue(std::string_view text) {
  // A linear scan over the 25 names, so "Hello" or " hello" match nothing.
  for (std::size_t i = 0; i < rawValues.size(); ++i) {
    if (rawValues[i] == text) return static_cast<CommandType>(i);
  }
  return std::nullopt;
}

bool requiresClassroomPIN(CommandType type) {
  return type == CommandType::deleteAllFiles || type == CommandType::setAdminPassword;
}

}  // namespace orvessa

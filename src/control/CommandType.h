#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvessa {

// The 25 kinds of control message. The declaration order is part of the vocabulary every node
// shares; the raw value of each case (its name) is what travels in the "type" key.
enum class CommandType : std::uint8_t {
  hello,
  helloAck,
  lock,
  unlock,
  shutdown,
  restart,
  launchApp,
  deleteAllFiles,
  wipeResult,
  setAdminPassword,
  setBrightness,
  streamStart,
  streamFrame,
  streamStop,
  switchDisplay,
  requestKeyframe,
  relayRegister,
  relayAssign,
  relayTelemetry,
  relayDegrade,
  multicastProbeStart,
  multicastProbeReport,
  multicastProbeStop,
  ping,
  pong,
};

inline constexpr std::size_t commandTypeCount = 25;

// Every case in declaration order.
extern const std::array<CommandType, commandTypeCount> allCommandTypes;

std::string_view rawValue(CommandType type);
// Exact, case-sensitive match of a raw value; anything else names no command.
std::optional<CommandType> commandTypeFromRawValue(std::string_view text);
// The two commands that can destroy data or lock people out are refused outright when the
// classroom runs without a PIN.
bool requiresClassroomPIN(CommandType type);

}  // namespace orvessa

#include "control/CommandMessage.h"

#include <cmath>
#include <exception>

#include "control/ClassroomAuth.h"
#include "control/JSONObjectReader.h"

namespace orvessa {
namespace {

using nlohmann::json;

// Doubles hold every integer up to 2^53 exactly.
constexpr double largestExactInteger = 9007199254740992.0;

// A whole-second timestamp is written as an integer ("timestamp":0, not 0.0), as our peers'
// encoders write it; any other value as the shortest text that reads back to the same double.
json timestampJSON(double timestamp) {
  if (std::trunc(timestamp) == timestamp && std::fabs(timestamp) <= largestExactInteger) {
    return static_cast<std::int64_t>(timestamp);
  }
  return timestamp;
}

std::optional<std::string> compactText(const json& value) {
  try {
    // Invalid UTF-8 in a text we were handed becomes U+FFFD instead of an exception.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

CommandMessage::CommandMessage(CommandType type, std::string senderID, std::string senderName,
                               std::optional<std::string> payload,
                               std::optional<double> timestamp,
                               std::optional<std::string> authTag)
    : CommandMessage(*ClassroomContext::current(), type, std::move(senderID),
                     std::move(senderName), std::move(payload), timestamp, std::move(authTag)) {}

CommandMessage::CommandMessage(const ClassroomContext& context, CommandType type,
                               std::string senderID, std::string senderName,
                               std::optional<std::string> payload,
                               std::optional<double> timestamp,
                               std::optional<std::string> authTag)
    : type_(type),
      senderID_(std::move(senderID)),
      senderName_(std::move(senderName)),
      payload_(std::move(payload)),
      timestamp_(timestamp.value_or(context.clock().secondsSinceReferenceDate())),
      authTag_(std::move(authTag)) {
  if (authTag_) return;
  if (const auto pin = ClassroomAuth::classroomPIN(context)) {
    authTag_ = ClassroomAuth::computeAuthTag(type_, senderID_, payload_, timestamp_, *pin);
  }
}

CommandMessage::CommandMessage(ExactFields, CommandType type, std::string senderID,
                               std::string senderName, std::optional<std::string> payload,
                               double timestamp, std::optional<std::string> authTag)
    : type_(type),
      senderID_(std::move(senderID)),
      senderName_(std::move(senderName)),
      payload_(std::move(payload)),
      timestamp_(timestamp),
      authTag_(std::move(authTag)) {}

CommandMessage CommandMessage::withFields(CommandType type, std::string senderID,
                                          std::string senderName,
                                          std::optional<std::string> payload, double timestamp,
                                          std::optional<std::string> authTag) {
  return CommandMessage(ExactFields{}, type, std::move(senderID), std::move(senderName),
                        std::move(payload), timestamp, std::move(authTag));
}

std::optional<std::vector<std::uint8_t>> CommandMessage::encoded() const {
  if (!std::isfinite(timestamp_)) return std::nullopt;
  json object = json::object();
  object["type"] = rawValue(type_);
  object["senderID"] = senderID_;
  object["senderName"] = senderName_;
  if (payload_) object["payload"] = *payload_;
  object["timestamp"] = timestampJSON(timestamp_);
  if (authTag_) object["authTag"] = *authTag_;
  const auto text = compactText(object);
  if (!text) return std::nullopt;
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

std::optional<CommandMessage> CommandMessage::decode(std::span<const std::uint8_t> bytes) {
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<CommandMessage> CommandMessage::decode(std::string_view bytes) {
  const auto context = ClassroomContext::current();
  return decode(bytes, *context);
}

std::optional<CommandMessage> CommandMessage::decode(std::string_view bytes,
                                                     const ClassroomContext& context) {
  std::optional<CommandMessage> message;
  try {
    const auto object = JSONObjectReader::parse(bytes);
    if (object.is_discarded()) return std::nullopt;
    JSONObjectReader reader(object);
    auto typeText = reader.requiredText("type");
    auto senderID = reader.requiredText("senderID");
    auto senderName = reader.requiredText("senderName");
    auto payload = reader.optionalText("payload");
    const auto timestamp = reader.requiredNumber("timestamp");
    auto authTag = reader.optionalText("authTag");
    if (!reader.ok()) return std::nullopt;
    const auto type = commandTypeFromRawValue(typeText);
    if (!type) return std::nullopt;
    message = withFields(*type, std::move(senderID), std::move(senderName), std::move(payload),
                         timestamp, std::move(authTag));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!ClassroomAuth::admitsReceived(*message, context)) return std::nullopt;
  return message;
}

std::optional<std::string> CommandMessage::encodeJSONPayload(const nlohmann::json& value) {
  return compactText(value);
}

CommandMessage CommandMessage::hello(PeerNodeRole role, std::string senderID,
                                     std::string senderName) {
  return CommandMessage(CommandType::hello, std::move(senderID), std::move(senderName),
                        std::string(roleText(role)));
}

CommandMessage CommandMessage::helloAck(PeerNodeRole role, std::string senderID,
                                        std::string senderName) {
  return CommandMessage(CommandType::helloAck, std::move(senderID), std::move(senderName),
                        std::string(roleText(role)));
}

CommandMessage CommandMessage::loopRejectedAck(std::string senderID, std::string senderName) {
  return CommandMessage(CommandType::helloAck, std::move(senderID), std::move(senderName),
                        std::string(loopRejectedPayload));
}

bool CommandMessage::isLoopRejected() const {
  return type_ == CommandType::helloAck && payload_ == loopRejectedPayload;
}

}  // namespace orvessa

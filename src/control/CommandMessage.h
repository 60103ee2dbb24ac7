#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "control/ClassroomContext.h"
#include "control/CommandType.h"
#include "control/PeerNodeRole.h"

namespace orvessa {

// One control message between classroom nodes: a command type, the sender, an optional text
// payload, the creation time and the optional classroom tag. An immutable value; on a peer link
// it travels as the bare UTF-8 JSON bytes of one WebSocket message. Any thread.
class CommandMessage {
 public:
  // The payload of a helloAck that refuses a link because it would close a relay loop.
  static constexpr std::string_view loopRejectedPayload = "loop-rejected";
  // The payload of a helloAck that answers an audio side link the student cannot play (no sound
  // device): this word, then ": " and the device's error.
  static constexpr std::string_view audioUnavailablePayload = "audio-unavailable";
  // The payload of a helloAck that answers a lock command with what the lock achieved: this
  // word, then ": " and the outcome ("locked", "partial: input not blocked (guard not
  // installed)", "refused: ..."). A teacher that knows nothing of it reads one more greeting.
  static constexpr std::string_view lockResultPayload = "lock-result";

  // A new message, stamped now unless `timestamp` (seconds since 2001-01-01 UTC) is given.
  // Without an explicit `authTag` it is signed at once when a classroom PIN is in force, and
  // keeps that tag for good. The first form reads the PIN and the clock from the installed
  // context.
  CommandMessage(CommandType type, std::string senderID, std::string senderName,
                 std::optional<std::string> payload = std::nullopt,
                 std::optional<double> timestamp = std::nullopt,
                 std::optional<std::string> authTag = std::nullopt);
  CommandMessage(const ClassroomContext& context, CommandType type, std::string senderID,
                 std::string senderName, std::optional<std::string> payload = std::nullopt,
                 std::optional<double> timestamp = std::nullopt,
                 std::optional<std::string> authTag = std::nullopt);

  // Exactly these six fields, nothing computed: a message read from the wire or rebuilt.
  static CommandMessage withFields(CommandType type, std::string senderID, std::string senderName,
                                   std::optional<std::string> payload, double timestamp,
                                   std::optional<std::string> authTag);

  CommandType type() const { return type_; }
  const std::string& senderID() const { return senderID_; }
  const std::string& senderName() const { return senderName_; }
  const std::optional<std::string>& payload() const { return payload_; }
  double timestamp() const { return timestamp_; }
  const std::optional<std::string>& authTag() const { return authTag_; }

  // The compact JSON object as UTF-8 bytes; none when it cannot be encoded (a timestamp that is
  // not finite has no JSON form).
  std::optional<std::vector<std::uint8_t>> encoded() const;

  // Reads the raw bytes of one received message. Bytes that are not a well-formed message give
  // none silently; a well-formed message then passes the classroom gate (ClassroomAuth), which
  // logs and refuses what it does not admit. Never throws, whatever the bytes.
  static std::optional<CommandMessage> decode(std::span<const std::uint8_t> bytes);
  static std::optional<CommandMessage> decode(std::string_view bytes);
  static std::optional<CommandMessage> decode(std::string_view bytes,
                                              const ClassroomContext& context);
  // The same, handing the gate's line for a tag that does not verify to `onTagRefused` instead
  // of logging it (the installed context; an empty function logs as above).
  static std::optional<CommandMessage> decode(
      std::span<const std::uint8_t> bytes,
      const std::function<void(const std::string&)>& onTagRefused);

  // Compact JSON text of a structured payload; none when it cannot be encoded.
  static std::optional<std::string> encodeJSONPayload(const nlohmann::json& value);
  // A structured payload read back: none when the payload is absent, is not valid UTF-8 JSON or
  // does not have the shape of `Payload` (which reads itself with `fromJSONText`).
  template <class Payload>
  static std::optional<Payload> decodeJSONPayload(const std::optional<std::string>& payload) {
    if (!payload) return std::nullopt;
    return Payload::fromJSONText(*payload);
  }

  // Greetings: the payload is the sender's role text.
  static CommandMessage hello(PeerNodeRole role, std::string senderID, std::string senderName);
  static CommandMessage helloAck(PeerNodeRole role, std::string senderID, std::string senderName);
  // The helloAck that refuses a link closing a relay loop.
  static CommandMessage loopRejectedAck(std::string senderID, std::string senderName);
  bool isLoopRejected() const;
  // The helloAck that tells a teacher its audio side link cannot be played here, and why.
  static CommandMessage audioUnavailableAck(std::string senderID, std::string senderName,
                                            const std::string& reason);
  // The reason of such an answer; none for any other message.
  std::optional<std::string> audioUnavailableReason() const;
  // The helloAck that answers a lock command with its outcome.
  static CommandMessage lockResultAck(std::string senderID, std::string senderName,
                                      const std::string& outcome);
  // That answer's payload, for a sender that fills in its own identity.
  static std::string lockResultAckPayload(const std::string& outcome);
  // The outcome of such an answer; none for any other message.
  std::optional<std::string> lockResult() const;

  bool operator==(const CommandMessage&) const = default;

 private:
  // What follows `word` and ": " in a helloAck's payload (empty for the bare word); none when the
  // message is no helloAck or its payload is not that word's.
  std::optional<std::string> helloAckDetail(std::string_view word) const;

  // The JSON reading of decode, before the classroom gate.
  static std::optional<CommandMessage> readMessageFields(std::string_view bytes);
  static std::optional<CommandMessage> decodeAndAdmit(
      std::string_view bytes, const ClassroomContext& context,
      const std::function<void(const std::string&)>& onTagRefused);

  struct ExactFields {};
  CommandMessage(ExactFields, CommandType type, std::string senderID, std::string senderName,
                 std::optional<std::string> payload, double timestamp,
                 std::optional<std::string> authTag);

  CommandType type_;
  std::string senderID_;
  std::string senderName_;
  std::optional<std::string> payload_;
  double timestamp_;
  std::optional<std::string> authTag_;
};

}  // namespace orvessa

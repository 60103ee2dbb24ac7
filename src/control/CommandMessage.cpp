/*
 * Turns control messages into compact JSON and back. A message built without a tag is signed with
 * the PIN in force through ClassroomAuth::computeAuthTag, and encoded() writes its fields with a
 * whole timestamp as an integer. Receiving goes through decodeAndAdmit: readMessageFields streams
 * the bytes through a SAX collector that keeps only six top-level fields. withFields then builds
 * the message exactly as received, without re-signing, and ClassroomAuth::admitsReceived decides
 * whether it is returned. The helloAck helpers pack a word, optionally followed by ": " and a
 * detail, into the payload and read it back.
 */
#include "control/CommandMessage.h"

#include <cmath>
#include <exception>

#include <nlohmann/json.hpp>

#include "control/ClassroomAuth.h"

namespace orvessa {
namespace {

using nlohmann::json;

// Doubles hold every integer up to 2^53 exactly.
constexpr double largestExactInteger = 9007199254740992.0;

// A whole-second timestamp is written as an integer ("timestamp":0, not 0.0), as our peers'
// encoders write it; any other value as the shortest text that reads back to the same double.
json timestampJSON(double timestamp) {
  // Example: 1000000000.0 is written as 1000000000, while 2.5 stays a double. 1e300 is whole but
  // above 2^53, so it is never cast to int64, where it would not fit.
  if (std::trunc(timestamp) == timestamp && std::fabs(timestamp) <= largestExactInteger) {
    return static_cast<std::int64_t>(timestamp);
  }
  return timestamp;
}

// An indent of -1 gives compact text without spaces or newlines; any other exception from dump
// yields none.
std::optional<std::string> compactText(const json& value) {
  try {
    // Invalid UTF-8 in a text we were handed becomes U+FFFD instead of an exception.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What one top-level key of a received message held.
struct ReceivedField {
  // absent means the key never appeared; when a key repeats, its last occurrence decides the kind
  // and value.
  enum class Kind { absent, null, text, number, other };
  Kind kind = Kind::absent;
  std::string text;
  double number = 0;
};

// Collects the six top-level fields of a control message while the JSON library's parser checks
// the whole text. Everything else (unknown keys, nested values) is checked and dropped, never
// built: a message of megabytes of nested or repeated brackets costs one pass and a bit per
// level, where a document tree would take many times the message size in memory.
class MessageFieldCollector {
 public:
  // Only the value sitting directly under one of these six keys is recorded.
  ReceivedField type, senderID, senderName, payload, timestamp, authTag;
  bool isObject = false;

  bool null() { return scalar(ReceivedField::Kind::null); }
  bool boolean(bool) { return scalar(ReceivedField::Kind::other); }
  // Integers are widened to double, so values above 2^53 may round.
  bool number_integer(json::number_integer_t value) { return number(static_cast<double>(value)); }
  bool number_unsigned(json::number_unsigned_t value) {
    return number(static_cast<double>(value));
  }
  bool number_float(json::number_float_t value, const std::string&) { return number(value); }
  bool string(std::string& value) {
    // Only a string that is the direct value of a known top-level key is kept; nested strings are
    // discarded.
    if (auto* field = fieldAtTopLevel()) {
      field->kind = ReceivedField::Kind::text;
      field->text = std::move(value);
    }
    return true;
  }
  bool binary(json::binary_t&) { return scalar(ReceivedField::Kind::other); }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) {
    // Returning false stops the parser at once, so sax_parse reports failure for a top-level array
    // without reading it.
    if (depth_ == 0) return false;  // not an object: no need to read further
    return open();
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    // At depth 1 an unknown key sets current_ to null, so its value is skipped; keys inside nested
    // objects never change current_.
    if (depth_ == 1) current_ = fieldNamed(name);
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    // Any syntax error aborts; sax_parse then returns false.
    return false;
  }

 private:
  ReceivedField* fieldNamed(std::string_view name) {
    if (name == "type") return &type;
    if (name == "senderID") return &senderID;
    if (name == "senderName") return &senderName;
    if (name == "payload") return &payload;
    if (name == "timestamp") return &timestamp;
    if (name == "authTag") return &authTag;
    return nullptr;
  }
  // The field whose value is being read, when that value sits directly in the top-level object.
  ReceivedField* fieldAtTopLevel() const { return depth_ == 1 ? current_ : nullptr; }

  bool scalar(ReceivedField::Kind kind) {
    // A bare scalar as the whole document is refused at once, like a top-level array.
    if (depth_ == 0) return false;
    if (auto* field = fieldAtTopLevel()) {
      field->kind = kind;
      field->text.clear();
    }
    return true;
  }
  bool number(double value) {
    if (depth_ == 0) return false;
    if (auto* field = fieldAtTopLevel()) {
      field->kind = ReceivedField::Kind::number;
      field->number = value;
    }
    return true;
  }
  bool open() {
    // Depth 0 means this is the outermost value, so the document is an object.
    if (depth_ == 0) {
      isObject = true;
    } else if (auto* field = fieldAtTopLevel()) {
      field->kind = ReceivedField::Kind::other;  // an object or array where a value belongs
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  ReceivedField* current_ = nullptr;
};

// A required text is present as a JSON string; an optional one may be missing or null but is
// otherwise a string too.
bool readText(ReceivedField& field, std::string& out) {
  // A number, null or nested value where a required text belongs rejects the message.
  if (field.kind != ReceivedField::Kind::text) return false;
  out = std::move(field.text);
  return true;
}

bool readOptionalText(ReceivedField& field, std::optional<std::string>& out) {
  // An optional text may be absent or null; a number or nested value there still rejects the whole
  // message.
  if (field.kind == ReceivedField::Kind::absent || field.kind == ReceivedField::Kind::null) {
    return true;
  }
  if (field.kind != ReceivedField::Kind::text) return false;
  out = std::move(field.text);
  return true;
}

}  // namespace

std::optional<CommandMessage> CommandMessage::readMessageFields(std::string_view bytes) {
  MessageFieldCollector fields;
  // Both the parser's verdict and isObject must hold before any field is read.
  if (!json::sax_parse(bytes.begin(), bytes.end(), &fields) || !fields.isObject) {
    return std::nullopt;
  }
  std::string typeText, senderID, senderName;
  std::optional<std::string> payload, authTag;
  if (!readText(fields.type, typeText) || !readText(fields.senderID, senderID) ||
      !readText(fields.senderName, senderName) || !readOptionalText(fields.payload, payload) ||
      !readOptionalText(fields.authTag, authTag) ||
      fields.timestamp.kind != ReceivedField::Kind::number) {
    return std::nullopt;
  }
  // An unknown type name rejects the message rather than mapping to a default.
  const auto type = commandTypeFromRawValue(typeText);
  if (!type) return std::nullopt;
  // withFields keeps the received tag, or its absence, exactly; the signing constructor would add
  // its own tag when none was received.
  return withFields(*type, std::move(senderID), std::move(senderName), std::move(payload),
                    fields.timestamp.number, std::move(authTag));
}

CommandMessage::CommandMessage(CommandType type, std::string senderID, std::string senderName,
                               std::optional<std::string> payload,
                               std::optional<double> timestamp,
                               std::optional<std::string> authTag)
    : CommandMessage(*ClassroomContext::current(), type, std::move(senderID),
                     std::move(senderName), std::move(payload), timestamp, std::move(authTag)) {}

// When no timestamp is given, now is read from the context's clock before signing, so the tag
// covers that value.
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
  // A tag supplied by the caller is kept as is. Otherwise the message is signed only when a PIN is
  // in force, and if signing fails it stays unsigned.
  if (authTag_) return;
  if (const auto pin = ClassroomAuth::classroomPIN(context)) {
    authTag_ = ClassroomAuth::computeAuthTag(type_, senderID_, payload_, timestamp_, *pin);
  }
}

// Takes every field as given, with no clock read and no signing; ExactFields only selects this
// overload.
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
  // A NaN or infinite timestamp has no JSON form, so such a message cannot be encoded.
  if (!std::isfinite(timestamp_)) return std::nullopt;
  json object = json::object();
  object["type"] = rawValue(type_);
  object["senderID"] = senderID_;
  object["senderName"] = senderName_;
  // A missing payload or tag is left out entirely rather than written as null; the decoder accepts
  // both forms.
  if (payload_) object["payload"] = *payload_;
  object["timestamp"] = timestampJSON(timestamp_);
  if (authTag_) object["authTag"] = *authTag_;
  const auto text = compactText(object);
  if (!text) return std::nullopt;
  // The compact text's bytes are copied unchanged, UTF-8 included.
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
  // A null callback sends a tag refusal to the throttled diagnostic log.
  return decodeAndAdmit(bytes, context, nullptr);
}

std::optional<CommandMessage> CommandMessage::decode(
    std::span<const std::uint8_t> bytes,
    const std::function<void(const std::string&)>& onTagRefused) {
  const auto context = ClassroomContext::current();
  return decodeAndAdmit(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), *context,
      onTagRefused);
}

std::optional<CommandMessage> CommandMessage::decodeAndAdmit(
    std::string_view bytes, const ClassroomContext& context,
    const std::function<void(const std::string&)>& onTagRefused) {
  std::optional<CommandMessage> message;
  // The parser or an allocation may throw; any such exception is treated like an undecodable
  // message.
  try {
    message = readMessageFields(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!message) return std::nullopt;
  // A message that parses but fails the classroom gate is dropped just like malformed input.
  if (!ClassroomAuth::admitsReceived(*message, context, onTagRefused)) return std::nullopt;
  return message;
}

// Uses the same compact, replacing encoder as whole messages, so invalid UTF-8 becomes U+FFFD
// rather than failing.
std::optional<std::string> CommandMessage::encodeJSONPayload(const nlohmann::json& value) {
  return compactText(value);
}

CommandMessage CommandMessage::hello(PeerNodeRole role, std::string senderID,
                                     std::string senderName) {
  // Built through the signing constructor, so with a PIN in force the hello carries a tag.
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
  // The comparison is exact: a payload carrying detail after the word is not a loop rejection.
  return type_ == CommandType::helloAck && payload_ == loopRejectedPayload;
}

CommandMessage CommandMessage::audioUnavailableAck(std::string senderID, std::string senderName,
                                                   const std::string& reason) {
  // Example: reason "no device" gives a payload of the word followed by ": no device".
  return CommandMessage(CommandType::helloAck, std::move(senderID), std::move(senderName),
                        std::string(audioUnavailablePayload) + ": " + reason);
}

std::optional<std::string> CommandMessage::audioUnavailableReason() const {
  return helloAckDetail(audioUnavailablePayload);
}

CommandMessage CommandMessage::lockResultAck(std::string senderID, std::string senderName,
                                             const std::string& outcome) {
  return CommandMessage(CommandType::helloAck, std::move(senderID), std::move(senderName),
                        lockResultAckPayload(outcome));
}

// Also usable on its own to build the same payload text lockResultAck sends.
std::string CommandMessage::lockResultAckPayload(const std::string& outcome) {
  return std::string(lockResultPayload) + ": " + outcome;
}

std::optional<std::string> CommandMessage::lockResult() const {
  return helloAckDetail(lockResultPayload);
}

// Example: with word W, payload "W" gives an empty detail and "W: busy" gives "busy". "Wx" and
// "W:busy" give none, because the word must be followed by nothing or by ": ".
std::optional<std::string> CommandMessage::helloAckDetail(std::string_view word) const {
  if (type_ != CommandType::helloAck || !payload_) return std::nullopt;
  const std::string_view text = *payload_;
  if (!text.starts_with(word)) return std::nullopt;
  std::string_view rest = text.substr(word.size());
  if (rest.empty()) return std::string();
  if (!rest.starts_with(": ")) return std::nullopt;
  return std::string(rest.substr(2));
}

}  // namespace orvessa

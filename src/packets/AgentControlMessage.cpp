/*
 * Encodes and decodes the channel's control messages as flat JSON objects. encoded writes every
 * field and then the kind's name under "kind". decode demands an object whose members are all
 * strings and whose "kind" names a known Kind. The kindNames table maps each way between Kind and
 * its text. Absent keys read as empty, and a flag is true only for the exact text "true".
 */
#include "packets/AgentControlMessage.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvessa {
namespace {

using Kind = AgentControlMessage::Kind;

// One entry per Kind, scanned linearly both ways by name and kindNamed; a Kind left out here would
// encode with an empty name and never decode.
constexpr std::array<std::pair<Kind, std::string_view>, 16> kindNames{{
    {Kind::state, "state"},
    {Kind::logLine, "logLine"},
    {Kind::launchApplication, "launchApplication"},
    {Kind::wipeUserFolders, "wipeUserFolders"},
    {Kind::setBrightness, "setBrightness"},
    {Kind::keepAwake, "keepAwake"},
    {Kind::settingResult, "settingResult"},
    {Kind::emergencyUnlock, "emergencyUnlock"},
    {Kind::submitUnlock, "submitUnlock"},
    {Kind::wipeReport, "wipeReport"},
    {Kind::changeSetting, "changeSetting"},
    {Kind::keyframeNeeded, "keyframeNeeded"},
    {Kind::nodeRequest, "nodeRequest"},
    {Kind::guardKey, "guardKey"},
    {Kind::quitRequest, "quitRequest"},
    {Kind::quitResult, "quitResult"},
}};

constexpr std::string_view kindKey = "kind";

}  // namespace

AgentControlMessage::AgentControlMessage(Kind kind, std::map<std::string, std::string> fields)
    : kind(kind), fields(std::move(fields)) {}

std::string AgentControlMessage::text(const std::string& key) const {
  auto found = fields.find(key);
  // An absent key and an empty value read the same.
  return found == fields.end() ? std::string() : found->second;
}

// Any other text, such as "TRUE" or "1", reads as false.
bool AgentControlMessage::flag(const std::string& key) const { return text(key) == "true"; }

void AgentControlMessage::setFlag(const std::string& key, bool value) {
  fields[key] = value ? "true" : "false";
}

Bytes AgentControlMessage::encoded() const {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : fields) object[key] = value;
  // The kind is written after the fields, so a field that happens to be named "kind" is
  // overwritten by the real kind.
  object[std::string(kindKey)] = std::string(name(kind));
  // Texts that are not valid UTF-8 (a file name in a log line) travel with replacement
  // characters rather than failing the whole message.
  const std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

std::optional<AgentControlMessage> AgentControlMessage::decode(ByteView body) {
  // Parsing without exceptions turns malformed text into a discarded value, which is no object and
  // so decodes to none.
  const auto object = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!object.is_object()) return std::nullopt;
  AgentControlMessage message;
  std::optional<Kind> kind;
  for (const auto& [key, value] : object.items()) {
    // A single non-text member, such as a number, null or nested object, rejects the whole
    // message.
    if (!value.is_string()) return std::nullopt;
    if (key == kindKey) {
      // An unknown kind name leaves `kind` empty, which is rejected once the loop ends.
      kind = kindNamed(value.get_ref<const std::string&>());
    } else {
      message.fields.emplace(key, value.get<std::string>());
    }
  }
  if (!kind) return std::nullopt;
  message.kind = *kind;
  return message;
}

std::string_view AgentControlMessage::name(Kind kind) {
  for (const auto& [each, text] : kindNames) {
    if (each == kind) return text;
  }
  return {};
}

std::optional<AgentControlMessage::Kind> AgentControlMessage::kindNamed(std::string_view name) {
  for (const auto& [each, text] : kindNames) {
    if (text == name) return each;
  }
  return std::nullopt;
}

}  // namespace orvessa

/*
 * Converts a NodeState to and from the service's flat key-to-text map through one table of fields.
 * Each field has a writer that gives its text, or none for no key, and a reader that parses a text
 * back into that member. `fields` runs every writer and prefixes the names. `state` starts from a
 * default NodeState and runs the reader for each key found, so absent or unreadable keys keep the
 * defaults. `changedFields` compares the two states' texts field by field, so two states differ
 * exactly where their written forms do.
 */
#include "node/NodeStateFields.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "node/NodeView.h"

namespace orvessa {
namespace {

using Text = std::optional<std::string>;

Text flagText(bool value) { return value ? "true" : "false"; }
// Any text other than exactly "true" or "false" (say "TRUE" or "1") leaves the field as it was.
void readFlag(bool& field, const std::string& text) {
  if (text == "true") field = true;
  if (text == "false") field = false;
}

template <typename Number>
Text numberText(Number value) {
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  // A value that does not fit the buffer gives no text, and the field then has no key.
  if (error != std::errc()) return std::nullopt;
  return std::string(buffer, end);
}

template <typename Number>
void readNumber(Number& field, const std::string& text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12" sets 12, while "12x", " 12" or "" leave the field
  // unchanged.
  if (error == std::errc() && end == text.data() + text.size()) field = value;
}

void readPort(std::uint16_t& field, const std::string& text) {
  // The text is parsed into a wider type and narrowed only when in range. "8080" sets 8080;
  // "70000" parses but exceeds 65535 and leaves the port unchanged; "-1" does not parse as
  // unsigned.
  unsigned value = field;
  readNumber(value, text);
  if (value <= std::numeric_limits<std::uint16_t>::max()) field = static_cast<std::uint16_t>(value);
}

std::string jsonText(const nlohmann::json& value) {
  // The output is compact, and invalid UTF-8 inside a string is replaced rather than raising an
  // exception.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Text namesText(const std::vector<std::string>& names) { return jsonText(nlohmann::json(names)); }
void readNames(std::vector<std::string>& field, const std::string& text) {
  // Parsed without exceptions: malformed text yields a discarded value that is not an array, so
  // the field stays as it was.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return;
  std::vector<std::string> names;
  for (const auto& name : parsed) {
    // One element that is not a string abandons the whole list, leaving the field unchanged rather
    // than partly filled.
    if (!name.is_string()) return;
    names.push_back(name.get<std::string>());
  }
  field = std::move(names);
}

Text updateText(const std::optional<UpdateInfo>& info) {
  if (!info) return std::nullopt;
  nlohmann::json object{{"version", info->version},
                        {"url", info->url},
                        {"pageURL", info->pageURL},
                        {"isRelease", info->isRelease}};
  // The size key is written only when the size is known.
  if (info->size) object["size"] = *info->size;
  return jsonText(object);
}
void readUpdate(std::optional<UpdateInfo>& field, const std::string& text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return;
  const auto textOf = [&parsed](const char* key) {
    const auto found = parsed.find(key);
    return found != parsed.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  // Missing or non-string keys become empty strings and isRelease defaults to true. For example,
  // {"version":"2.1"} reads as version "2.1", empty URLs, a release and no size.
  UpdateInfo info{.version = textOf("version"),
                  .url = textOf("url"),
                  .pageURL = textOf("pageURL"),
                  .isRelease = true,
                  .size = std::nullopt};
  if (const auto found = parsed.find("isRelease"); found != parsed.end() && found->is_boolean()) {
    info.isRelease = found->get<bool>();
  }
  if (const auto found = parsed.find("size");
      found != parsed.end() && found->is_number_unsigned()) {
    info.size = found->get<std::uint64_t>();
  }
  field = std::move(info);
}

// One field: its name, its text (none: no key), and how a text is read back into it.
struct Field {
  std::string_view name;
  Text (*write)(const NodeState&);
  void (*read)(NodeState&, const std::string&);
};

// These three macros build a Field for a member whose text form is simple; the other fields are
// written out in the table itself.
#define FLAG(name, member)                                              \
  Field {                                                               \
    name, [](const NodeState& s) { return flagText(s.member); },        \
        [](NodeState& s, const std::string& t) { readFlag(s.member, t); } \
  }
// Works for plain and optional strings alike. A plain string always has a key; an optional one has
// none when it holds nothing; and reading any text makes the optional hold it.
#define TEXT(name, member)                                   \
  Field {                                                    \
    name, [](const NodeState& s) -> Text { return s.member; }, \
        [](NodeState& s, const std::string& t) { s.member = t; } \
  }
#define NUMBER(name, member)                                           \
  Field {                                                              \
    name, [](const NodeState& s) { return numberText(s.member); },     \
        [](NodeState& s, const std::string& t) { readNumber(s.member, t); } \
  }

// One entry per field, in NodeState's order, which is also the order `changedFields` reports; a
// member without an entry here is neither sent nor compared.
const Field fieldTable[] = {
    TEXT("deviceName", deviceName),
    TEXT("deviceID", deviceID),
    FLAG("isLocked", isLocked),
    FLAG("isBroadcasting", isBroadcasting),
    NUMBER("connectionCount", connectionCount),
    TEXT("audioProblem", audioProblem),
    TEXT("refusedCommandWarning", refusedCommandWarning),
    TEXT("currentWiFiName", currentWiFiName),
    TEXT("localIP", localIP),
    FLAG("isRelayMode", isRelayMode),
    FLAG("isRelayDualDisplay", isRelayDualDisplay),
    FLAG("hasUpstreamConnection", relay.hasUpstreamConnection),
    TEXT("upstreamTeacherName", relay.upstreamTeacherName),
    NUMBER("relayDownstreamCount", relay.downstreamCount),
    {"relayDownstreamNames", [](const NodeState& s) { return namesText(s.relay.downstreamNames); },
     [](NodeState& s, const std::string& t) { readNames(s.relay.downstreamNames, t); }},
    NUMBER("relayForwardedVideoCount", relay.forwardedVideoCount),
    NUMBER("relayForwardedAudioCount", relay.forwardedAudioCount),
    NUMBER("relayCachedIDRCount", relay.cachedIDRCount),
    {"activeStreamTier",
     [](const NodeState& s) -> Text { return std::string(label(s.activeStreamTier)); },
     [](NodeState& s, const std::string& t) {
       // An unrecognised tier text keeps the primary tier the state started with.
       if (auto tier = streamTierFromFlexibleString(t)) s.activeStreamTier = *tier;
     }},
    {"listeningPort", [](const NodeState& s) { return numberText(s.listeningPort); },
     [](NodeState& s, const std::string& t) { readPort(s.listeningPort, t); }},
    FLAG("canCheckUpdate", canCheckUpdate),
    FLAG("isCheckingUpdate", isCheckingUpdate),
    TEXT("updateCheckStatusText", updateCheckStatusText),
    FLAG("isDownloadingUpdate", isDownloadingUpdate),
    NUMBER("updateDownloadProgress", updateDownloadProgress),
    TEXT("stagedUpdateAppURL", stagedUpdateAppURL),
    {"updateAvailable", [](const NodeState& s) { return updateText(s.updateAvailable); },
     [](NodeState& s, const std::string& t) { readUpdate(s.updateAvailable, t); }},
    FLAG("hasAdminPassword", hasAdminPassword),
    FLAG("adminPasswordRecordLost", adminPasswordRecordLost),
    FLAG("hasClassroomPIN", hasClassroomPIN),
    TEXT("pinSearchEstimate", pinSearchEstimate),
    FLAG("isTLSEnabled", isTLSEnabled),
    TEXT("multicastGroup", multicastGroup),
    FLAG("startAtLogin", startAtLogin),
    {"updateChannel",
     [](const NodeState& s) -> Text {
       if (!s.updateChannel) return std::nullopt;
       return std::string(rawValue(*s.updateChannel));
     },
     [](NodeState& s, const std::string& t) {
       // Only the exact raw values of the two channels are read; any other text leaves the channel
       // none, meaning it is chosen automatically.
       for (UpdateChannel channel : {UpdateChannel::stable, UpdateChannel::preview}) {
         if (t == rawValue(channel)) s.updateChannel = channel;
       }
     }},
};

#undef FLAG
#undef TEXT
#undef NUMBER

}  // namespace

std::map<std::string, std::string> NodeStateFields::fields(const NodeState& state) {
  std::map<std::string, std::string> made;
  for (const Field& field : fieldTable) {
    // A field whose writer gives none has no key: with no audio problem, for example, there is no
    // "node.audioProblem" entry.
    if (Text text = field.write(state)) made.emplace(std::string(prefix) + std::string(field.name), *text);
  }
  return made;
}

std::map<std::string, std::string> NodeStateFields::fields(const NodeView& view) {
  return fields(view.state());
}

NodeState NodeStateFields::state(const std::map<std::string, std::string>& fields) {
  NodeState made;
  for (const Field& field : fieldTable) {
    const auto found = fields.find(std::string(prefix) + std::string(field.name));
    // Only the table's names are looked up, so unknown keys in the map are ignored.
    if (found != fields.end()) field.read(made, found->second);
  }
  return made;
}

std::vector<std::string_view> NodeStateFields::changedFields(const NodeState& before,
                                                             const NodeState& after) {
  std::vector<std::string_view> changed;
  for (const Field& field : fieldTable) {
    // The texts are compared, so a field with no key on both sides counts as unchanged, and one
    // gaining or losing its key counts as changed.
    if (field.write(before) != field.write(after)) changed.push_back(field.name);
  }
  return changed;
}

}  // namespace orvessa
